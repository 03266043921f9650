#!/usr/bin/env bash
# Runs every `sh` block of the README and of docs/ as a reader would paste
# it: in a scratch folder holding a short speech video (talk.mp4) and a
# folder of videos, with voxadeo-cli on the PATH and the stand-in as the
# service. Fails on the first block that fails, showing it.
#   run_examples.sh SOURCE_DIR BUILD_BIN_DIR
set -euo pipefail
source_dir="$1"
bin_dir="$2"

scratch="$(mktemp -d /tmp/voxadeo-examples-XXXXXX)"
standin_pid=""
cleanup() {
  if [[ -n "$standin_pid" ]]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The blocks, one file each, in reading order.
mkdir -p "$scratch/blocks"
count=0
for doc in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  count=$(awk -v out="$scratch/blocks" -v doc="${doc#"$source_dir"/}" -v n="$count" '
    /^```sh[[:space:]]*$/ { inside = 1; n++; file = sprintf("%s/%03d.sh", out, n); print "# " doc > file; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
    END { print n }' "$doc")
done
if [[ "$count" -eq 0 ]]; then
  echo "no sh block found" >&2
  exit 1
fi

# The media the examples name.
work="$scratch/work"
mkdir -p "$work/videos"
espeak-ng -v en-us -s 150 -w "$scratch/speech.wav" "Hello everyone. Today we talk about subtitles."
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25:duration=3 -i "$scratch/speech.wav" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$work/talk.mp4"
cp "$work/talk.mp4" "$work/videos/first.mp4"
cp "$work/talk.mp4" "$work/videos/second.mp4"

"$bin_dir/kairo-standin" > "$scratch/standin.out" &
standin_pid=$!
for _ in $(seq 1 100); do
  [[ -s "$scratch/standin.out" ]] && break
  sleep 0.05
done
port="$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$scratch/standin.out")"
if [[ -z "$port" ]]; then
  echo "the stand-in did not start" >&2
  exit 1
fi

export PATH="$bin_dir:$PATH"
export VOXADEO_API_BASE_URL="http://127.0.0.1:$port/v1"
export VOXADEO_API_KEY="sk-examples"

failed=0
for block in "$scratch"/blocks/*.sh; do
  where="$(head -n 1 "$block")"
  if (cd "$work" && bash -euo pipefail "$block" > "$scratch/last.out" 2>&1); then
    echo "ok   ${where#\# }: $(sed -n 2p "$block")"
  else
    echo "FAIL ${where#\# }:" >&2
    sed 1d "$block" | sed 's/^/    /' >&2
    echo "  printed:" >&2
    tail -n 20 "$scratch/last.out" | sed 's/^/    /' >&2
    failed=$((failed + 1))
  fi
done
echo "$count examples run, $failed failed"
[[ "$failed" -eq 0 ]]
