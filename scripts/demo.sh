#!/usr/bin/env bash
# Renders the demo: on a fresh Debian machine, as root, installs what is missing,
# builds and installs the package into the project's Python environment
# (scripts/common.sh), builds a demo avatar and a piece of speech, and renders
# them into an MP4 with the speech.
#   Usage: bash scripts/demo.sh [OUT_DIR]     (default: ./out)
set -euo pipefail
out=$(realpath -m -- "${1:-out}")
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/build.sh
project_python

mkdir -p -- "$out"
"$PY" examples/demo_avatar.py "$out"
# Run from the output folder so that the installed package, not the source
# tree, is the one imported.
(cd -- "$out" && "$PY" -m orvane render demo_avatar.imx speech.wav -o demo.mp4)

video="$out/demo.mp4"
env_dir=$(dirname -- "$(dirname -- "$PY")")
echo "orvane is installed in $env_dir: '. $env_dir/bin/activate' puts its python and orvane first on PATH"
if command -v ffprobe >/dev/null; then
  frames=$(ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=nb_read_frames -of csv=p=0 "$video")
  secs=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$video")
  echo "demo video: $video ($frames frames, ${secs}s, $(du -h -- "$video" | cut -f1))"
else
  echo "demo video: $video"
fi
