#!/bin/sh
# Makes the Debian package of a build and checks it as a user would meet it:
# unpacked with dpkg -x, the program runs; man -l reads the man page; Depends is
# computed. Arguments: the build directory, the version, the architecture, then
# the emulator's words (none for a native build).
set -eu
build=$1 version=$2 arch=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
package=$work/out/morvek_${version}_${arch}.deb
[ -f "$package" ] || fail "no $package: $(ls "$work/out")"

[ "$(dpkg-deb -f "$package" Architecture)" = "$arch" ] || fail "architecture"
depends=$(dpkg-deb -f "$package" Depends)
echo "Depends: $depends"
case "$depends" in *"libc6 (>= "*) ;; *) fail "Depends lacks a versioned libc6" ;; esac
case "$depends" in *libstdc++6*) ;; *) fail "Depends lacks libstdc++6" ;; esac
case "$depends" in *cross*|*:*) fail "Depends names build machine packages" ;; esac

dpkg -x "$package" "$work/root"
for file in usr/bin/morvek usr/share/man/man1/morvek.1.gz usr/share/doc/morvek/README.md.gz \
  usr/share/doc/morvek/copyright usr/share/doc/morvek/changelog.gz; do
  [ -f "$work/root/$file" ] || fail "package lacks /$file"
done
[ "$(dpkg-deb -f "$package" Suggests)" = "can-utils, python3-can" ] || fail "Suggests: $(dpkg-deb -f "$package" Suggests)"

# Debian's own checks, where lintian is installed: no error; warnings are shown.
if command -v lintian >/dev/null; then
  lintian --fail-on error --no-tag-display-limit "$package" >"$work/lintian" 2>&1 ||
    { cat "$work/lintian" >&2; fail "lintian"; }
  cat "$work/lintian"
fi

# A rejected option: banner and usage, exit code 0, and no bus is touched.
"$@" "$work/root/usr/bin/morvek" -x >"$work/usage" || fail "morvek -x exited with $?"
grep -q "Morvek: CAN Test Application" "$work/usage" || fail "no banner: $(cat "$work/usage")"
grep -q "Command line usage:" "$work/usage" || fail "no usage text"

man -l "$work/root/usr/share/man/man1/morvek.1.gz" >"$work/man" 2>"$work/man.err" || fail "man -l: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man -l warned: $(cat "$work/man.err")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS PROCEDURES ENVIRONMENT "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -q "^$section" "$work/man" || fail "man page lacks $section"
done
grep -q "morvek $version" "$work/man" || fail "man page does not carry version $version"
echo "ok: $(basename "$package")"
