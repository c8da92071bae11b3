#!/bin/sh
# Makes the small WebM files the io tests read. Needs ffmpeg built with
# libopus, libvorbis and libvpx; run from any directory. The outputs are
# committed, so the tests themselves never need an encoder.
#
# Signals (amplitudes are fractions of full scale):
#   stereo: left 0.5*sin(440 Hz), right 0.5*sin(660 Hz)
#   mono:   0.5*sin(440 Hz)
#   6 channels (Vorbis order FL FC FR RL RR LFE): FL 0.5*sin(440 Hz),
#           FC 0.5*sin(660 Hz), the others silent
set -eu
cd "$(dirname "$0")"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common="-fflags +bitexact -flags:a +bitexact -flags:v +bitexact -map_metadata -1"
stereo="aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t)"
mono="aevalsrc=0.5*sin(2*PI*440*t)"

# Opus, 48 kHz stereo, 0.3 s, clusters of 100 ms so the frames span clusters.
ff -f lavfi -i "$stereo:s=48000:d=0.3" -c:a libopus -b:a 96k \
   -cluster_time_limit 100 $common opus_stereo.webm
# Opus, 48 kHz mono, 0.25 s.
ff -f lavfi -i "$mono:s=48000:d=0.25" -c:a libopus -b:a 64k $common opus_mono.webm
# Opus, mono, 0.3 s, from an 8 kHz source, as telephone recordings are made:
# the track states 8000 Hz.
ff -f lavfi -i "$mono:s=8000:d=0.3" -c:a libopus -b:a 16k $common opus_mono_8000.webm
# Vorbis, 44.1 kHz stereo, 0.3 s.
ff -f lavfi -i "$stereo:s=44100:d=0.3" -c:a libvorbis -q:a 5 $common vorbis_stereo_44k.webm
# Vorbis, 16 kHz mono, 0.3 s.
ff -f lavfi -i "$mono:s=16000:d=0.3" -c:a libvorbis -q:a 5 $common vorbis_mono_16k.webm
# Vorbis, 48 kHz, six channels, 0.2 s.
ff -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t)|0|0.5*sin(2*PI*660*t)|0|0|0:s=48000:d=0.2:c=5.1" \
   -c:a libvorbis -q:a 3 $common vorbis_6ch.webm
# A tiny VP8 video track first, Opus stereo audio second.
ff -f lavfi -i "testsrc=size=16x16:rate=5:duration=0.3" -f lavfi -i "$stereo:s=48000:d=0.3" \
   -map 0:v -map 1:a -c:v libvpx -b:v 20k -c:a libopus -b:a 64k $common video_opus.webm
# The Opus stereo file cut at two thirds of its length.
size=$(wc -c < opus_stereo.webm)
head -c $((size * 2 / 3)) opus_stereo.webm > opus_stereo_truncated.webm
