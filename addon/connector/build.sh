#!/usr/bin/env bash
# Builds the Tally-side COM connector Parlevoxsender.dll (a .NET Framework 4 class library) with
# Mono's C# compiler against the .NET 4.0 reference assemblies, so the DLL loads in any .NET 4.x
# runtime on the customer's PC.
#   addon/connector/build.sh OUTDIR [--version X.Y.Z] [--test-host]
# --test-host also builds ParlevoxsenderTest.exe, the command-line host the tests drive.
# The version defaults to the one the C++ build carries.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${1:?usage: build.sh OUTDIR [--version X.Y.Z] [--test-host]}"
shift
version=""
test_host=0
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --test-host) test_host=1; shift ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$version" ]; then
  version="$(sed -n 's/^set(PARLEVO_VERSION "\([0-9.]*\)".*/\1/p' "$root/CMakeLists.txt")"
fi
command -v mcs >/dev/null || { echo "build.sh: mcs not found (apt-get install mono-mcs mono-devel)" >&2; exit 1; }
api=/usr/lib/mono/4.0-api
mkdir -p "$out"
gen="$(mktemp -d)"
trap 'rm -rf "$gen"' EXIT
printf '[assembly: System.Reflection.AssemblyVersion("%s")]\n[assembly: System.Reflection.AssemblyFileVersion("%s")]\n' \
  "$version" "$version" > "$gen/Version.cs"
refs=(-nostdlib -lib:"$api" -r:mscorlib.dll -r:System.dll)
mcs -nologo -warnaserror+ -optimize+ -target:library -out:"$out/Parlevoxsender.dll" "${refs[@]}" \
  "$here"/*.cs "$gen/Version.cs"
if [ "$test_host" = 1 ]; then
  mcs -nologo -warnaserror+ -target:exe -out:"$out/ParlevoxsenderTest.exe" "${refs[@]}" \
    -r:"$out/Parlevoxsender.dll" "$here"/test/*.cs
fi
