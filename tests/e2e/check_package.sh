#!/usr/bin/env bash
# The Debian package and `make install` as an operator meets them: builds the .deb from the
# build tree, lists and unpacks it into a scratch root (never installed), and checks what lands
# where, the control data, the maintainer scripts, the man page, the completion scripts and the
# service unit (systemd-analyze verify and its exposure score).
#   check_package.sh BUILD_DIR
set -euo pipefail

build=$(readlink -f "${1:?usage: check_package.sh BUILD_DIR}")
for tool in cpack dpkg-deb dpkg-shlibdeps systemd-analyze man; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

scratch=$(mktemp -d /tmp/unitscope-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok: $what"
  else
    failed=$((failed + 1)); echo "FAILED: $what"
  fi
}

# --- the package ------------------------------------------------------------------------------
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >cpack.log 2>&1) ||
  { cat "$scratch/cpack.log"; echo "FAILED: cpack"; exit 1; }
deb=$(ls "$scratch"/out/unitscope_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort -k2 >"$scratch/contents"
expected='-rw-r--r-- ./etc/vela-exporter/unitscope.yaml
-rw-r--r-- ./lib/systemd/system/unitscope.service
-rwxr-xr-x ./usr/bin/unitscope
-rw-r--r-- ./usr/share/bash-completion/completions/unitscope
-rw-r--r-- ./usr/share/doc/unitscope/examples/unitscope.yaml
-rw-r--r-- ./usr/share/man/man1/unitscope.1.gz
-rw-r--r-- ./usr/share/zsh/vendor-completions/_unitscope'
check "the package holds exactly the expected files and modes" \
  diff -u <(echo "$expected") "$scratch/contents"
dpkg-deb -c "$deb" | awk '{print $2}' | sort -u >"$scratch/owners"
check "every file belongs to root" diff -u <(echo root/root) "$scratch/owners"

field() { dpkg-deb -f "$deb" "$1"; }
check "package name and version" test "$(field Package) $(field Version)" != " "
check "dependencies come from the shared libraries (libsystemd0, libyaml-cpp, libc6)" \
  bash -c '[[ $0 == *libsystemd0* && $0 == *libyaml-cpp* && $0 == *libc6* ]]' "$(field Depends)"
dpkg-deb -e "$deb" "$scratch/control"
check "the configuration file is a conffile" \
  grep -qx /etc/vela-exporter/unitscope.yaml "$scratch/control/conffiles"
for script in postinst prerm postrm; do
  check "$script is an executable shell script" \
    bash -c 'test -x "$0" && head -1 "$0" | grep -q "^#!/bin/sh" && sh -n "$0"' \
    "$scratch/control/$script"
done
# Installing the package must not switch the service on: nothing enables or starts it.
check "no maintainer script enables or starts the service" \
  bash -c '! grep -EHn "(systemctl|deb-systemd-helper|deb-systemd-invoke).*\b(enable|start|unmask)\b" "$@"' \
  _ "$scratch"/control/{postinst,prerm,postrm}

# --- unpacked into a scratch root ---------------------------------------------------------------
root=$scratch/root
dpkg -x "$deb" "$root"
check "the unpacked binary runs (--help exits 0)" "$root/usr/bin/unitscope" --help 2>/dev/null
check "the unpacked binary prints its usage" \
  bash -c '"$0" --help 2>&1 | grep -q "^usage: unitscope"' "$root/usr/bin/unitscope"
check "the man page renders without warnings" \
  bash -c 'out=$(MANWIDTH=80 man --warnings -l "$0" 2>&1 >/dev/null); [[ -z $out ]] || { echo "$out"; false; }' \
  "$root/usr/share/man/man1/unitscope.1.gz"
check "the man page names the options" \
  bash -c 'MANWIDTH=80 man -l "$0" 2>/dev/null | grep -q -- "--rate_limit_interval"' \
  "$root/usr/share/man/man1/unitscope.1.gz"
check "the bash completion script registers unitscope" \
  bash -c 'source "$0" && complete -p unitscope >/dev/null' \
  "$root/usr/share/bash-completion/completions/unitscope"
check "the bash completion asks the binary itself" \
  bash -c 'source "$0"; COMP_WORDS=("$1" --rate); COMP_CWORD=1; _unitscope_bash_complete;
           [[ " ${COMPREPLY[*]} " == *" --rate_limit_interval "* ]]' \
  "$root/usr/share/bash-completion/completions/unitscope" "$root/usr/bin/unitscope"
if command -v zsh >/dev/null; then
  check "the zsh completion script parses" zsh -n "$root/usr/share/zsh/vendor-completions/_unitscope"
fi
check "the configuration shipped equals the example" \
  cmp "$root/etc/vela-exporter/unitscope.yaml" "$root/usr/share/doc/unitscope/examples/unitscope.yaml"

unit=$root/lib/systemd/system/unitscope.service
check "the unit starts the packaged binary with the default configuration" \
  grep -qx 'ExecStart=/usr/bin/unitscope --config=/etc/vela-exporter/unitscope.yaml' "$unit"
for line in DynamicUser=yes ConfigurationDirectory=vela-exporter LogsDirectory=vela-exporter \
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes \
  'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' SystemCallFilter=@system-service \
  MemoryDenyWriteExecute=yes; do
  check "the unit sets $line" grep -qx "$line" "$unit"
done
check "the unit is enabled by no symlink in the package" \
  bash -c '! find "$0" -type l | grep -q .' "$root"

# verify resolves the unit's dependencies and its binary inside the root: give it the host's
# own units (sysinit.target and the rest) beside the packaged one.
mkdir -p "$root/usr/lib/systemd"
cp -a /lib/systemd/system "$root/usr/lib/systemd/"
rm -f "$root/usr/lib/systemd/system/unitscope.service"
check "systemd-analyze verify accepts the unit" \
  systemd-analyze verify --man=no --root="$root" /lib/systemd/system/unitscope.service
security=$(systemd-analyze security --offline=yes --root="$root" --no-pager "$unit" 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for unitscope.service: \([0-9.]*\).*/\1/p' <<<"$security")
echo "systemd-analyze security: exposure ${score:-unknown}"
check "the unit's exposure score is at most 2.0 (got ${score:-none})" \
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'

# --- make install: another prefix, DESTDIR, an edited configuration kept -----------------------
staged=$scratch/staged
[[ -n $staged ]]
DESTDIR="$staged" cmake --install "$build" --prefix /opt/unitscope >"$scratch/install.log"
check "make install under a prefix puts the binary there" test -x "$staged/opt/unitscope/bin/unitscope"
check "the unit of a prefixed install points at that prefix" \
  grep -qx 'ExecStart=/opt/unitscope/bin/unitscope --config=/opt/unitscope/etc/vela-exporter/unitscope.yaml' \
  "$staged/opt/unitscope/lib/systemd/system/unitscope.service"
echo "level: info" >"$staged/opt/unitscope/etc/vela-exporter/unitscope.yaml"
DESTDIR="$staged" cmake --install "$build" --prefix /opt/unitscope >"$scratch/install.log"
check "a second install keeps the edited configuration" \
  grep -qx "level: info" "$staged/opt/unitscope/etc/vela-exporter/unitscope.yaml"
check "everything installed landed below DESTDIR" \
  bash -c 'while read -r f; do test -e "$0$f" || exit 1; done <"$1"' "$staged" \
  "$build/install_manifest.txt"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
