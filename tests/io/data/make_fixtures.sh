#!/bin/sh
# Makes the audio fixtures of the io tests with real encoders. The committed
# files are what the tests use; CI never runs this script.
#
# Source signal everywhere: sines at amplitude 0.5 (sox synth, no dither),
# 440 Hz on the first (or only) channel and 660 Hz on the second.
# Needs sox (with libsox-fmt-mp3), lame, opus-tools, vorbis-tools and flac.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# src RATE CHANNELS SECONDS OUT: 16-bit source WAV
src() {
    if [ "$2" = 1 ]; then
        sox -D -n -r "$1" -b 16 -c 1 "$4" synth "$3" sine 440 vol 0.5
    else
        sox -D -n -r "$1" -b 16 -c 2 "$4" synth "$3" sine 440 sine 660 vol 0.5
    fi
}

src 16000 1 0.1 "$tmp/m16.wav"
src 8000 2 0.2 "$tmp/s8.wav"
src 44100 2 0.05 "$tmp/s44.wav"
src 48000 1 0.1 "$tmp/m48.wav"
src 8000 1 0.2 "$tmp/m8.wav"

# WAV: 16-bit mono and stereo, and 32-bit float.
cp "$tmp/m16.wav" wav_mono_16000.wav
cp "$tmp/s8.wav" wav_stereo_8000.wav
sox -D -n -r 48000 -e floating-point -b 32 -c 1 wav_float_48000.wav synth 0.03 sine 440 vol 0.5

# FLAC: the same sources, so the samples must equal the WAV ones exactly.
sox -D "$tmp/m16.wav" flac_mono_16000.flac
sox -D "$tmp/s8.wav" flac_stereo_8000.flac

# MP3: with an ID3v2 header; a bare frame header with the Info tag; a bare
# frame header without the Info tag (length known only by decoding it all).
lame --quiet --resample 16 --add-id3v2 --tt fixture -b 32 "$tmp/m16.wav" mp3_id3_mono_16000.mp3
lame --quiet --resample 44.1 -b 64 "$tmp/s44.wav" mp3_stereo_44100.mp3
lame --quiet -t --resample 48 -b 48 "$tmp/m48.wav" mp3_notag_mono_48000.mp3
lame --quiet --resample 8 -b 8 "$tmp/m8.wav" mp3_mono_8000.mp3

# Ogg Opus: the header states the input rate; 44100 Hz is a rate that libopus
# does not decode at.
opusenc --quiet --serial 1 --bitrate 16 "$tmp/m16.wav" opus_mono_16000.opus
opusenc --quiet --serial 2 --bitrate 24 "$tmp/s8.wav" opus_stereo_8000.opus
opusenc --quiet --serial 3 --bitrate 24 "$tmp/m48.wav" opus_mono_48000.opus
opusenc --quiet --serial 4 --bitrate 32 "$tmp/s44.wav" opus_stereo_44100.opus

# Ogg Vorbis.
oggenc --quiet --serial 5 -q 0 -o vorbis_mono_16000.ogg "$tmp/m16.wav"
oggenc --quiet --serial 6 -q 0 -o vorbis_stereo_44100.ogg "$tmp/s44.wav"
oggenc --quiet --serial 7 -q 0 -o vorbis_stereo_8000.ogg "$tmp/s8.wav"

# Files that real encoders make every day and that the readers once got wrong.
# A VBR MP3 without a Xing/Info tag: a loud start (high bitrate) and a quiet
# rest, so a length estimated from the first frame falls far short.
sox -D -n -r 16000 -b 16 -c 1 "$tmp/burst.wav" synth 0.2 whitenoise vol 0.8 : synth 1.3 sine 440 vol 0.001
lame --quiet -V 4 -t "$tmp/burst.wav" mp3_vbr_notag_mono_16000.mp3
# MPEG-2 Layer III with CRC: the frame header begins FF F2.
src 22050 1 0.1 "$tmp/m22.wav"
lame --quiet -p -b 32 "$tmp/m22.wav" mp3_crc_mono_22050.mp3
# Full-scale square waves: the decoded samples overshoot full scale.
sox -D -n -r 44100 -b 16 -c 2 "$tmp/loud.wav" synth 0.1 square 300 square 450 vol 0.99
lame --quiet -b 128 "$tmp/loud.wav" mp3_clipped_stereo_44100.mp3
# FLAC written to a pipe: the encoder cannot go back to fill in the length,
# so the stream states 0 (unknown) total samples.
sox -D "$tmp/m16.wav" -t raw - | flac --silent --no-padding --force-raw-format --endian=little --sign=signed \
    --channels=1 --bps=16 --sample-rate=16000 --stdout - > flac_unknown_length_mono_16000.flac
# A second Vorbis link for chained files (the tests concatenate links, as
# internet radio dumps do): another signal and quality, so its set-up headers
# differ from those of vorbis_mono_16000.ogg.
sox -D -n -r 16000 -b 16 -c 1 "$tmp/m16b.wav" synth 0.1 sine 660 vol 0.5
oggenc --quiet --serial 8 -q 4 -o vorbis_mono_16000_q4.ogg "$tmp/m16b.wav"
