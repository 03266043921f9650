#!/usr/bin/env bash
# Checks that engine programs use no instruction beyond the x86-64 baseline
# (SSE2), so they run on any processor the packages target: no AVX, AVX2,
# AVX-512, FMA or F16C (all VEX- or EVEX-encoded, mnemonics starting with
# "v"), no SSSE3, SSE4.1, SSE4.2 or BMI2. lzcnt is left out: the only code
# using it (the FLAC reader built into whisper-server) asks the processor
# first, and older ones read it as bsr.
#   check-engines-portable.sh PROGRAM...
# A stronger, slow check by hand: run the program under `qemu-x86_64 -cpu
# qemu64` (Debian's qemu-user), which stops with "Illegal instruction" on any
# instruction that model lacks.
set -euo pipefail
[[ $# -gt 0 ]] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
beyond='^\s+[0-9a-f]+:\s+(v[a-z0-9]+|pshufb|palignr|pmaddubsw|phadd[wd]|pabs[bwd]|psign[bwd]|pmulhrsw|ptest|pblendvb|pblendw|blendv?p[sd]|dpp[sd]|pmov[sz]x[a-z]+|pmin(sb|sd|uw|ud)|pmax(sb|sd|uw|ud)|pmulld|pextr[bdq]|pinsr[bdq]|round[ps][sd]|pcmpeqq|packusdw|pcmpgtq|pcmp[ei]str[im]|crc32[a-z]*|pdep|pext|sarx|shlx|shrx|mulx|bzhi)\s'
status=0
for program in "$@"; do
  found="$(objdump -d --no-show-raw-insn "$program" | grep -E "$beyond" | grep -vE '^\s+[0-9a-f]+:\s+ver[rw]\s' || true)"
  if [[ -n "$found" ]]; then
    echo "$program: $(wc -l <<<"$found") instructions beyond x86-64 baseline, e.g.:" >&2
    head -n 5 <<<"$found" >&2
    status=1
  else
    echo "$program: x86-64 baseline only"
  fi
done
exit $status
