#!/usr/bin/env bash
# The files compiled for AVX2 or AVX-512 may define, outside their own internal
# code, only their own kernels (in drelmo::avx2 or drelmo::avx512). Weak code
# there, such as an inline function of a header compiled for AVX, could be the copy
# the linker keeps for every file, and would then run AVX instructions on any
# processor. Data (an instrumented build's type records, say) holds no code.
#   scripts/check-isa-symbols.sh OBJECT...
set -euo pipefail
status=0
for object in "$@"; do
    case "$object" in *AVX*) ;; *) continue ;; esac
    while read -r _ type name; do
        case "$type" in
            T) case "$name" in drelmo::avx2::*|drelmo::avx512::*) ;; *) echo "$object: $name ($type)"; status=1 ;; esac ;;
            W|i) echo "$object: $name ($type)"; status=1 ;;  # weak or indirect code
            *) ;;  # internal code, or data
        esac
    done < <(nm --defined-only -C "$object" | sed 's/^[0-9a-f]* //; s/^/x /')
done
exit $status
