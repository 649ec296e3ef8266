#!/usr/bin/env bash
# Makes the small media files the media tests read, with the ffmpeg command, into the folder
# given as the first argument. Each file is a second or two long; nothing here is committed.
set -euo pipefail
out="${1:?usage: make-media-fixtures.sh OUTPUT_FOLDER}"
mkdir -p "$out"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y -threads 1)
# Encoders are asked for reproducible output where they allow it.
x264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -x264-params threads=1)

# H.264 video with AAC audio (stereo, 48 kHz), no B-frames.
"${ff[@]}" -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" \
  "${x264[@]}" -bf 0 -g 25 -c:a aac -ac 2 -b:a 96k -shortest "$out/h264_aac.mp4"

# The same with a subtitle track after its video and audio.
printf '1\n00:00:00,000 --> 00:00:00,500\nHello\n' > "$out/subtitle.srt"
"${ff[@]}" -i "$out/h264_aac.mp4" -i "$out/subtitle.srt" -map 0 -map 1 -c copy -c:s mov_text "$out/h264_aac_subtitle.mp4"
rm -f "$out/subtitle.srt"

# Audio only: a 440 Hz tone in AAC, stereo 48 kHz, 3 s.
"${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" -af "pan=stereo|c0=c0|c1=c0" -c:a aac -b:a 128k "$out/aac_440.m4a"

# Mono 44.1 kHz 16-bit PCM.
"${ff[@]}" -f lavfi -i "aevalsrc=0.5*sin(2*PI*300*t):s=44100:d=1" -c:a pcm_s16le "$out/mono_44k.wav"

# Six channels at 48 kHz, each channel its own tone.
"${ff[@]}" -f lavfi \
  -i "aevalsrc=0.1*sin(2*PI*200*t)|0.2*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.4*sin(2*PI*500*t)|0.5*sin(2*PI*600*t)|0.6*sin(2*PI*700*t):s=48000:d=1:c=5.1" \
  -c:a pcm_s16le "$out/six_48k.wav"

# A lossless source: FLAC, stereo 48 kHz, left and right different.
"${ff[@]}" -f lavfi -i "aevalsrc=0.7*sin(2*PI*250*t)|0.3*sin(2*PI*1250*t):s=48000:d=2:c=stereo" \
  -c:a flac "$out/lossless.flac"

# Matroska with H.264 (B-frames; a picture size that is no whole number of 16x16 blocks) and
# mono 44.1 kHz AAC.
"${ff[@]}" -f lavfi -i testsrc=size=168x100:rate=25:duration=1 \
  -f lavfi -i "sine=frequency=330:sample_rate=44100:duration=1" \
  "${x264[@]}" -bf 2 -g 12 -c:a aac -ac 1 -b:a 64k -shortest "$out/h264_mono44k.mkv"

# H.264 with B-frames: the muxer writes an edit list that skips the first composition offset.
"${ff[@]}" -f lavfi -i testsrc=size=160x120:rate=25:duration=1 "${x264[@]}" -bf 2 -g 12 -an "$out/bframes.mp4"

# 10-bit HEVC, tagged as the platform expects.
"${ff[@]}" -f lavfi -i testsrc=size=160x120:rate=25:duration=0.5 -c:v libx265 -preset ultrafast \
  -pix_fmt yuv420p10le -x265-params log-level=error:pools=1:frame-threads=1 -tag:v hvc1 -an "$out/hevc10.mp4"

# H.264 whose picture size changes part-way (two MPEG-TS pieces joined): 160x120, then 96x64.
"${ff[@]}" -f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 "${x264[@]}" -bf 0 -f mpegts "$out/size_a.ts"
"${ff[@]}" -f lavfi -i testsrc=size=96x64:rate=25:duration=0.4 "${x264[@]}" -bf 0 -f mpegts "$out/size_b.ts"
cat "$out/size_a.ts" "$out/size_b.ts" > "$out/size_change.ts"
rm -f "$out/size_a.ts" "$out/size_b.ts"

# H.264 176x100 (stored in 176x112) with colour tags and a 90-degree rotation, 2 s at 25 fps.
"${ff[@]}" -f lavfi -i testsrc=size=176x100:rate=25:duration=2 "${x264[@]}" -bf 0 -g 25 -color_range pc \
  -colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m "$out/tagged_plain.mp4"
"${ff[@]}" -i "$out/tagged_plain.mp4" -c copy -metadata:s:v:0 rotate=90 "$out/tagged.mp4"
rm -f "$out/tagged_plain.mp4"

# 10-bit HEVC with PQ transfer and BT.2020 tags, 160x90 (stored in 160x96).
"${ff[@]}" -f lavfi -i testsrc=size=160x90:rate=25:duration=1 -c:v libx265 -preset ultrafast \
  -pix_fmt yuv420p10le -x265-params log-level=error:pools=1:frame-threads=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc \
  -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -tag:v hvc1 -an "$out/hevc10_pq.mp4"

# H.264 whose first frame starts 1.033 s into the file (Matroska keeps the time as written).
"${ff[@]}" -f lavfi -i testsrc=size=160x120:rate=30:duration=1 "${x264[@]}" -bf 0 -output_ts_offset 1.033 "$out/late_start.mkv"

# MP4 whose picture size changes part-way with times running on: 160x120, then 96x64, 0.4 s each.
"${ff[@]}" -f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 "${x264[@]}" -bf 0 -f h264 "$out/part_a.h264"
"${ff[@]}" -f lavfi -i testsrc=size=96x64:rate=25:duration=0.4 "${x264[@]}" -bf 0 -f h264 "$out/part_b.h264"
cat "$out/part_a.h264" "$out/part_b.h264" > "$out/parts.h264"
"${ff[@]}" -f h264 -framerate 25 -i "$out/parts.h264" -c copy "$out/size_change.mp4"
rm -f "$out/part_a.h264" "$out/part_b.h264" "$out/parts.h264"

# A 1 kHz tone, stereo 44.1 kHz, the right channel at half the left's level, lossless.
"${ff[@]}" -f lavfi -i "sine=frequency=1000:sample_rate=44100:duration=1" -af "pan=stereo|c0=c0|c1=0.5*c0" \
  -c:a flac "$out/tone_1k.flac"
