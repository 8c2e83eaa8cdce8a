#!/usr/bin/env bash
# The packages and `make install` as an operator meets them: takes the .deb and the .rpm from
# PACKAGE_DIR (or builds them from the build tree), lists and unpacks them into scratch roots
# (never installed), and checks what lands where, the control data, the maintainer scripts (the
# purge in a private mount namespace), the service user and its TLS folder, lintian and rpmlint,
# the man page, the completion scripts and the units (systemd-analyze verify and the service's
# exposure score); then that two package builds of one commit give the same bytes.
#   check_package.sh BUILD_DIR [PACKAGE_DIR]
set -euo pipefail

build=$(readlink -f "${1:?usage: check_package.sh BUILD_DIR [PACKAGE_DIR]}")
packages=${2:+$(readlink -f "$2")}
source_dir=$(readlink -f "$(dirname "$0")/../..")
for tool in cpack dpkg-deb dpkg-shlibdeps systemd-analyze systemd-sysusers systemd-tmpfiles man rpm \
  rpmbuild lintian readelf; do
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

# Both packages from the build tree into OUT_DIR, as `make package` builds them.
build_packages() {
  (cd "$scratch" && cpack -G "DEB;RPM" --config "$build/CPackConfig.cmake" -B "$1" >"$1.log" 2>&1) ||
    { cat "$1.log"; echo "FAILED: cpack"; exit 1; }
}

# --- the package ------------------------------------------------------------------------------
if [[ -z $packages ]] || ! compgen -G "$packages/unitscope_*.deb" >/dev/null; then
  packages=$scratch/out
  build_packages "$packages"
fi
deb=$(ls "$packages"/unitscope_*.deb)
rpm=$(ls "$packages"/unitscope-*.rpm)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# The documentation tree is checked by the files that matter; everything else exactly.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort -k2 >"$scratch/all-contents"
grep -v ' ./usr/share/doc/unitscope/docs/' "$scratch/all-contents" >"$scratch/contents"
expected='-rw-r--r-- ./etc/vela-exporter/unitscope.yaml
-rw-r--r-- ./lib/systemd/system/unitscope.service
-rw-r--r-- ./lib/systemd/system/unitscope.socket
-rwxr-xr-x ./usr/bin/unitscope
-rw-r--r-- ./usr/lib/sysusers.d/unitscope.conf
-rw-r--r-- ./usr/lib/tmpfiles.d/unitscope.conf
-rw-r--r-- ./usr/share/bash-completion/completions/unitscope
-rw-r--r-- ./usr/share/doc/unitscope/README.md
-rw-r--r-- ./usr/share/doc/unitscope/changelog.gz
-rw-r--r-- ./usr/share/doc/unitscope/copyright
-rw-r--r-- ./usr/share/doc/unitscope/examples/unitscope.yaml
-rw-r--r-- ./usr/share/doc/unitscope/examples/user-managers.conf
-rw-r--r-- ./usr/share/lintian/overrides/unitscope
-rw-r--r-- ./usr/share/man/man1/unitscope.1.gz
-rw-r--r-- ./usr/share/zsh/vendor-completions/_unitscope'
check "the package holds exactly the expected files and modes" \
  diff -u <(echo "$expected") "$scratch/contents"
for doc in rules/unitscope.rules.yml rules/unitscope.rules.test.yml dashboards/unitscope.json \
  configuration.md security.md metrics.md; do
  check "the package carries docs/$doc" \
    grep -qx -- "-rw-r--r-- ./usr/share/doc/unitscope/docs/$doc" "$scratch/all-contents"
done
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
check "no maintainer script disables or masks anything" \
  bash -c '! grep -EHn "\b(disable|mask)\b" "$@"' _ "$scratch"/control/{postinst,prerm,postrm}
check "a purge removes the enablement links through deb-systemd-helper" \
  grep -q 'deb-systemd-helper purge unitscope.service unitscope.socket' "$scratch/control/postrm"
# The unit's User= must exist before anything runs that may start the service.
check "postinst creates the user (systemd-sysusers) before anything else it runs" \
  bash -c '[[ $(grep -Eo "\b(systemd-sysusers|systemd-tmpfiles|deb-systemd-helper|deb-systemd-invoke|systemctl)\b" "$0" |
              head -1) == systemd-sysusers ]] && grep -Eq "^ *systemd-sysusers unitscope.conf$" "$0"' \
  "$scratch/control/postinst"
check "postinst lays out the TLS folder with systemd-tmpfiles" \
  grep -Eq '^ *systemd-tmpfiles --create unitscope.conf$' "$scratch/control/postinst"
check "no maintainer script removes the user or the group" \
  bash -c '! grep -EHn "\b(userdel|groupdel|deluser|delgroup)\b" "$@"' _ "$scratch"/control/{postinst,prerm,postrm}
check "the maintainer is no address on localhost" \
  bash -c '[[ $0 == *"<"*@*">"* && $0 != *@localhost* ]]' "$(field Maintainer)"
# Both in lintian's default mode and pedantic with the informational tags shown; the tags that
# cannot go are overridden, with their reasons, in /usr/share/lintian/overrides/unitscope.
for mode in default pedantic; do
  args=()
  [[ $mode == pedantic ]] && args=(--pedantic --display-info)
  check "lintian ($mode) reports no error and no warning" \
    bash -c 'lintian --tag-display-limit 0 --fail-on error,warning "${@:2}" "$0" >"$1" 2>&1; rc=$?
             sed "s/^/  lintian: /" "$1"; exit $rc' "$deb" "$scratch/lintian-$mode" "${args[@]}"
done

# --- unpacked into a scratch root ---------------------------------------------------------------
root=$scratch/root
dpkg -x "$deb" "$root"
check "the unpacked binary runs (--help exits 0)" "$root/usr/bin/unitscope" --help 2>/dev/null
# The hardening a distribution's build flags give a daemon (PIE and partial RELRO are the
# toolchain's defaults here; the rest comes from the build).
bin=$root/usr/bin/unitscope
check "the binary is PIE" \
  bash -c 'readelf -hW "$0" | grep -qE "Type:[[:space:]]+DYN" && readelf -dW "$0" | grep -qE "FLAGS_1.*PIE"' "$bin"
check "the binary has full RELRO (BIND_NOW)" \
  bash -c 'readelf -lW "$0" | grep -q GNU_RELRO && readelf -dW "$0" | grep -qE "\(FLAGS\)[[:space:]]+BIND_NOW"' "$bin"
check "the binary is built with the stack protector" \
  bash -c 'readelf --dyn-syms -W "$0" | grep -q " __stack_chk_fail@"' "$bin"
check "the binary calls fortified functions" \
  bash -c 'readelf --dyn-syms -W "$0" | grep -qE " __[a-z0-9_]+_chk@"' "$bin"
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
# --- the service user and its TLS folder, made from the unpacked files in a scratch root --------
sysroot=$scratch/sysroot
mkdir -p "$sysroot/etc" "$sysroot/usr/lib"
cp -a "$root/usr/lib/sysusers.d" "$root/usr/lib/tmpfiles.d" "$sysroot/usr/lib/"
check "systemd-sysusers accepts the packaged file" \
  systemd-sysusers --root="$sysroot" unitscope.conf
IFS=: read -r _ _ uid gid gecos home shell < <(grep '^unitscope:' "$sysroot/etc/passwd") || true
check "the user unitscope is a system user, home /, with no login shell (got ${uid:-none} $home $shell)" \
  bash -c '[[ $0 =~ ^[0-9]+$ ]] && (( $0 > 0 && $0 < 1000 )) && [[ $1 == / && $2 == */nologin ]]' \
  "${uid:-}" "${home:-}" "${shell:-}"
check "the group unitscope is the user's group" \
  bash -c '[[ -n $1 ]] && grep -qx "unitscope:x:$1:" "$0/etc/group"' "$sysroot" "${gid:-}"
find "$sysroot" -mindepth 1 | sort >"$scratch/sysroot-before"
check "systemd-tmpfiles accepts the packaged file" \
  systemd-tmpfiles --create --root="$sysroot" unitscope.conf
check "the TLS folder is 0750 root:unitscope" \
  bash -c '[[ $(stat -c "%a %u %g" "$0/etc/vela-exporter/tls") == "750 0 $1" ]]' "$sysroot" "${gid:-}"
check "the tmpfiles file makes the TLS folder and nothing else" \
  diff -u <(printf '%s\n' "$sysroot/etc/vela-exporter" "$sysroot/etc/vela-exporter/tls") \
  <(find "$sysroot" -mindepth 1 | sort | comm -13 "$scratch/sysroot-before" -)

# --- a purge, run on scratch folders mounted over /etc and /var/log -----------------------------
# Each case lays out files, runs the script's purge and compares what is left; the other
# exporters' files, the operator's TLS files and systemd's /var/log/private stay. Root only
# (mount namespace); the scripts see no systemctl or deb-systemd-helper.
tools=$scratch/purge-tools
mkdir -p "$tools"
for tool in sh rm rmdir; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
purge_cases=(
  # name | files and folders before (folders end in /; a->b is a symlink) | left after
  "logs and an empty TLS folder|/var/log/vela-exporter/unitscope/unitscope.log /var/log/vela-exporter/unitscope/unitscope.log.1 /var/log/vela-exporter/unitscope/unitscope.log.4 /etc/vela-exporter/tls/ /var/log/vela-exporter/other.log|/var/log/vela-exporter /var/log/vela-exporter/other.log"
  "an operator's files stay|/var/log/vela-exporter/unitscope/unitscope.log.2 /var/log/vela-exporter/unitscope/notes /etc/vela-exporter/tls/cert.pem|/etc/vela-exporter /etc/vela-exporter/tls /etc/vela-exporter/tls/cert.pem /var/log/vela-exporter /var/log/vela-exporter/unitscope /var/log/vela-exporter/unitscope/notes"
  "the dynamic user's log behind a symlink|/var/log/private/vela-exporter/unitscope.log /var/log/private/vela-exporter/unitscope.log.3 /var/log/vela-exporter->private/vela-exporter|/var/log/private"
  "the dynamic user's log shared with another exporter|/var/log/private/vela-exporter/unitscope.log /var/log/private/vela-exporter/other.log /var/log/vela-exporter->private/vela-exporter|/var/log/private /var/log/private/vela-exporter /var/log/private/vela-exporter/other.log /var/log/vela-exporter"
)
# purge_leaves SCRIPT ARG BEFORE AFTER: the script, run with ARG on the files BEFORE, leaves AFTER
# below /etc and /var/log.
purge_leaves() {
  local left
  left=$(unshare --mount --propagation private bash -c '
    mount -t tmpfs tmpfs /etc && mount -t tmpfs tmpfs /var/log || exit 1
    for path in $3; do
      case $path in
        *"->"*) ln -s "${path#*->}" "${path%%->*}" ;;
        */) mkdir -p "$path" ;;
        *) mkdir -p "$(dirname "$path")" && touch "$path" ;;
      esac
    done
    PATH=$4 sh "$1" "$2" >/dev/null || { echo "the script failed"; exit 1; }
    find /etc /var/log -mindepth 1 | sort | tr "\n" " "' _ "$1" "$2" "$3" "$tools")
  [[ $left == "$4 " ]] || { echo "left: $left"; false; }
}
can_mount=0
[[ $(id -u) -eq 0 ]] && unshare --mount true 2>/dev/null && can_mount=1
if [[ $can_mount -eq 1 ]]; then
  for case in "${purge_cases[@]}"; do
    IFS='|' read -r name before after <<<"$case"
    check "postrm purge: $name" purge_leaves "$scratch/control/postrm" purge "$before" "$after"
  done
  check "postrm remove keeps the logs and the TLS folder" \
    purge_leaves "$scratch/control/postrm" remove \
    "/var/log/vela-exporter/unitscope/unitscope.log /etc/vela-exporter/tls/" \
    "/etc/vela-exporter /etc/vela-exporter/tls /var/log/vela-exporter /var/log/vela-exporter/unitscope /var/log/vela-exporter/unitscope/unitscope.log"
else
  echo "skipped: the purge cases (need root and a mount namespace)"
fi

check "the configuration shipped equals the example" \
  cmp "$root/etc/vela-exporter/unitscope.yaml" "$root/usr/share/doc/unitscope/examples/unitscope.yaml"

check "the copyright file is machine-readable and names Apache-2.0" \
  bash -c 'head -1 "$0" | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" &&
           grep -qx "License: Apache-2.0" "$0"' "$root/usr/share/doc/unitscope/copyright"

unit=$root/lib/systemd/system/unitscope.service
check "the unit starts the packaged binary with the default configuration" \
  grep -qx 'ExecStart=/usr/bin/unitscope --config=/etc/vela-exporter/unitscope.yaml' "$unit"
for line in Type=notify WatchdogSec=30s Restart=on-failure 'ExecReload=/bin/kill -HUP $MAINPID' \
  User=unitscope Group=unitscope ConfigurationDirectory=vela-exporter \
  LogsDirectory=vela-exporter/unitscope LogsDirectoryMode=0750 StartLimitBurst=40 \
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes \
  'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' SystemCallFilter=@system-service \
  MemoryDenyWriteExecute=yes; do
  check "the unit sets $line" grep -qx "$line" "$unit"
done
# Debian's dbus-daemon drops a dynamic user's connection.
check "the unit has no dynamic user" bash -c '! grep -n "^DynamicUser=" "$0"' "$unit"
check "the unit is enabled by no symlink in the package" \
  bash -c '! find "$0" -type l | grep -q .' "$root"

# verify resolves the unit's dependencies and its binary inside the root: give it the host's
# own units (sysinit.target and the rest) beside the packaged one.
mkdir -p "$root/usr/lib/systemd" "$root/bin"
cp -a /lib/systemd/system "$root/usr/lib/systemd/"
rm -f "$root/usr/lib/systemd/system/unitscope.service" "$root/usr/lib/systemd/system/unitscope.socket"
cp /bin/kill "$root/bin/"
check "systemd-analyze verify accepts both units" \
  systemd-analyze verify --man=no --root="$root" /lib/systemd/system/unitscope.service \
  /lib/systemd/system/unitscope.socket
check "the socket unit is installed for sockets.target and holds the default address" \
  bash -c 'grep -qx "ListenStream=127.0.0.1:9078" "$0" && grep -qx "WantedBy=sockets.target" "$0"' \
  "$root/lib/systemd/system/unitscope.socket"
security=$(systemd-analyze security --offline=yes --root="$root" --no-pager "$unit" 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for unitscope.service: \([0-9.]*\).*/\1/p' <<<"$security")
echo "systemd-analyze security: exposure ${score:-unknown}"
check "the unit's exposure score is at most 1.5 (got ${score:-none})" \
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.5) }'

# --- the .rpm (rpmbuild from Debian's rpm package) ------------------------------------------------------------------------------------
echo "package: $(basename "$rpm"), $(stat -c %s "$rpm") bytes"
# The same files and modes as the .deb, in the places of the Red Hat family.
sed -e 's| \./| /|' -e 's| /lib/systemd/system/| /usr/lib/systemd/system/|' \
  -e '\| /usr/share/doc/unitscope/copyright$|d' -e '\| /usr/share/doc/unitscope/changelog.gz$|d' \
  -e '\| /usr/share/lintian/|d' "$scratch/all-contents" >"$scratch/rpm-expected"
echo "-rw-r--r-- /usr/share/licenses/unitscope/LICENSE" >>"$scratch/rpm-expected"
sort -k2 -o "$scratch/rpm-expected" "$scratch/rpm-expected"
rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" 2>/dev/null | grep '^-' | sort -k2 \
  >"$scratch/rpm-contents"
check "the .rpm holds the .deb's files and modes, units and licence in their places" \
  diff -u "$scratch/rpm-expected" "$scratch/rpm-contents"
check "rpm -qpl lists the binary and both units" \
  bash -c 'list=$(rpm -qpl "$0" 2>/dev/null); for f in /usr/bin/unitscope \
             /usr/lib/systemd/system/unitscope.service /usr/lib/systemd/system/unitscope.socket; do
             grep -qx "$f" <<<"$list" || exit 1; done' "$rpm"
check "the .rpm owns no directory of the system" \
  bash -c '! rpm -qpl "$0" 2>/dev/null |
           grep -Ex "/usr/lib/(systemd(/system)?|sysusers.d|tmpfiles.d)|/usr/share/(man|man/man1|licenses)"' \
  "$rpm"
info=$(rpm -qpi "$rpm" 2>/dev/null)
echo "$info" | sed 's/^/  rpm -qpi: /' | head -16
check "rpm -qpi names the package, its licence and summary" \
  bash -c '[[ $0 == *"Name        : unitscope"* && $0 == *"License     : Apache-2.0"* &&
            $0 == *"Prometheus exporter for systemd"* ]]' "$info"
check "rpm -qpi gives the group, the vendor, the .deb's maintainer as packager and its home page" \
  bash -c 'grep -qxF "Group       : System Environment/Daemons" <<<"$0" &&
           grep -qxF "Vendor      : The unitscope Authors" <<<"$0" &&
           grep -qxF "Packager    : $1" <<<"$0" && grep -qxF "URL         : $2" <<<"$0" &&
           [[ $2 == https://* ]]' "$info" "$(field Maintainer)" "$(field Homepage)"
check "the .rpm's description is the .deb's" \
  diff -u <(field Description | sed -e 1d -e 's/^ //' -e 's/^\.$//') \
  <(rpm -qp --qf '%{DESCRIPTION}\n' "$rpm" 2>/dev/null)
check "the configuration is %config(noreplace)" \
  bash -c 'rpm -qp --qf "[%{FILEFLAGS:fflags} %{FILENAMES}\n]" "$0" 2>/dev/null |
           grep -qx "cn /etc/vela-exporter/unitscope.yaml"' "$rpm"
check "the licence is marked as the licence" \
  bash -c 'rpm -qp --qf "[%{FILEFLAGS:fflags} %{FILENAMES}\n]" "$0" 2>/dev/null |
           grep -qx "l /usr/share/licenses/unitscope/LICENSE"' "$rpm"
check "the .rpm depends on the binary's libraries" \
  bash -c 'rpm -qpR "$0" 2>/dev/null | grep -q "^libsystemd.so.0"' "$rpm"
rpm -qp --scripts "$rpm" >"$scratch/rpm-scripts" 2>/dev/null
check "no .rpm script enables or starts anything" \
  bash -c '! grep -En "\b(enable|start|unmask)\b" "$0"' "$scratch/rpm-scripts"
check "no .rpm script removes the user or the group" \
  bash -c '! grep -En "\b(userdel|groupdel)\b" "$0"' "$scratch/rpm-scripts"
check "the .rpm lays out the TLS folder with systemd-tmpfiles in %post" \
  bash -c 'rpm -qp --qf "%{POSTIN}" "$0" 2>/dev/null | grep -Eq "^ *systemd-tmpfiles --create unitscope.conf$"' \
  "$rpm"
# %pre runs before the package's sysusers.d file is there: run through a systemd-sysusers that
# works on a scratch root, it must make the same user as the .deb's file did.
rpm_sysroot=$scratch/rpm-sysroot
mkdir -p "$rpm_sysroot/etc" "$scratch/sysusers-shim"
printf '#!/bin/sh\nexec %q --root=%q "$@"\n' "$(command -v systemd-sysusers)" "$rpm_sysroot" \
  >"$scratch/sysusers-shim/systemd-sysusers"
chmod +x "$scratch/sysusers-shim/systemd-sysusers"
rpm -qp --qf '%{PREIN}\n' "$rpm" >"$scratch/rpm-pre" 2>/dev/null
check "the .rpm's %pre makes the user and group of the sysusers.d file" \
  bash -c 'PATH="$0:$PATH" sh "$1" 1 >/dev/null && grep -q systemd-sysusers "$1" &&
           cmp <(grep "^unitscope:" "$2/etc/passwd") <(grep "^unitscope:" "$3/etc/passwd") &&
           cmp <(grep "^unitscope:" "$2/etc/group") <(grep "^unitscope:" "$3/etc/group")' \
  "$scratch/sysusers-shim" "$scratch/rpm-pre" "$rpm_sysroot" "$sysroot"
rpm -qp --qf '%{POSTUN}\n' "$rpm" >"$scratch/rpm-postun" 2>/dev/null
if [[ $can_mount -eq 1 ]]; then
  for case in "${purge_cases[@]}"; do
    IFS='|' read -r name before after <<<"$case"
    check "%postun 0: $name" purge_leaves "$scratch/rpm-postun" 0 "$before" "$after"
  done
  check "%postun 1 (an upgrade) keeps the logs and the TLS folder" \
    purge_leaves "$scratch/rpm-postun" 1 \
    "/var/log/vela-exporter/unitscope/unitscope.log /etc/vela-exporter/tls/" \
    "/etc/vela-exporter /etc/vela-exporter/tls /var/log/vela-exporter /var/log/vela-exporter/unitscope /var/log/vela-exporter/unitscope/unitscope.log"
fi
if command -v rpmlint >/dev/null; then
  # Debian's rpmlint knows no Apache-2.0 and wants bzip2 man pages: warnings only.
  rpmlint "$rpm" >"$scratch/rpmlint" 2>&1 || true
  grep -E ': [EW]: ' "$scratch/rpmlint" | sed 's/^/  rpmlint: /' || true
  check "rpmlint reports no error but the missing signature" \
    bash -c 'grep -q "^1 packages and 0 specfiles checked" <(sed "s/^ *//" "$0") &&
             ! grep -E ": E: " "$0" | grep -v ": E: no-signature$"' "$scratch/rpmlint"
else
  echo "skipped: rpmlint is not installed (its check)"
fi
# Installed into a scratch root with a database of its own (no dependencies there, no scripts).
rpm_root=$scratch/rpm-root
check "rpm -i --root installs the .rpm" \
  rpm -i --root "$rpm_root" --nodeps --noscripts "$rpm"
check "the unpacked .rpm binary runs" "$rpm_root/usr/bin/unitscope" --help 2>/dev/null
check "the .rpm's service unit starts the packaged binary" \
  grep -qx 'ExecStart=/usr/bin/unitscope --config=/etc/vela-exporter/unitscope.yaml' \
  "$rpm_root/usr/lib/systemd/system/unitscope.service"
check "the .rpm carries the Apache-2.0 text" \
  cmp "$rpm_root/usr/share/licenses/unitscope/LICENSE" "$(dirname "$0")/../../LICENSE"

# --- make install into /usr/local: unit, man page and configuration agree ------------------------
local_root=$scratch/local
DESTDIR="$local_root" cmake --install "$build" --prefix /usr/local >"$scratch/install.log"
local_unit=$local_root/usr/local/lib/systemd/system/unitscope.service
exec_line=$(sed -n 's/^ExecStart=//p' "$local_unit")
check "the /usr/local unit starts the installed binary" test -x "$local_root${exec_line%% *}"
check "the /usr/local unit's --config is the installed configuration" \
  test -f "$local_root${exec_line##*--config=}"
check "the /usr/local unit's --config is the binary's default, as its man page says" \
  bash -c '[[ $1 == /etc/vela-exporter/unitscope.yaml ]] &&
           zcat "$0" | sed "s/\\\\-/-/g" | grep -qF "$1"' \
  "$local_root/usr/local/share/man/man1/unitscope.1.gz" "${exec_line##*--config=}"
check "the /usr/local man page is where man looks for the unit's Documentation=" \
  bash -c 'grep -qx "Documentation=man:unitscope(1)" "$0" && test -f "$1"' "$local_unit" \
  "$local_root/usr/local/share/man/man1/unitscope.1.gz"
check "the /usr/local install carries the licence and the socket unit" \
  test -f "$local_root/usr/local/share/doc/unitscope/LICENSE" -a \
  -f "$local_root/usr/local/lib/systemd/system/unitscope.socket"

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

# --- two package builds of one commit give the same bytes ---------------------------------------
# The second build comes a few seconds after the first, with the files it packs from the build
# tree touched in between (all to one time, so that make finds nothing out of date).
commit_time() { git -C "$source_dir" log -1 --format=%ct 2>/dev/null || true; }
# same_files FIRST SECOND: both builds packed the same files (by their checksums).
same_files() {
  cmp -s <(dpkg-deb --ctrl-tarfile "$1"/unitscope_*.deb | tar -xO ./md5sums) \
    <(dpkg-deb --ctrl-tarfile "$2"/unitscope_*.deb | tar -xO ./md5sums) &&
    cmp -s <(rpm -qp --qf '[%{FILEDIGESTS} %{FILENAMES}\n]' "$1"/unitscope-*.rpm 2>/dev/null) \
      <(rpm -qp --qf '[%{FILEDIGESTS} %{FILENAMES}\n]' "$2"/unitscope-*.rpm 2>/dev/null)
}
for attempt in 1 2 3 4 5; do
  epoch=$(commit_time)
  rm -rf "$scratch/first" "$scratch/second"
  build_packages "$scratch/first"
  sleep 2
  touch -c -d "@$(date +%s)" "$build/unitscope" \
    "$build"/packaging/{unitscope.1.gz,unitscope.bash-completion,_unitscope,changelog,changelog.gz}
  build_packages "$scratch/second"
  [[ $(commit_time) == "$epoch" ]] && same_files "$scratch/first" "$scratch/second" && break
  # The tree is shared: someone committed, or edited a file the packages carry, in between.
  echo "the sources changed between the two builds: once more"
done
for run in first second; do
  (cd "$scratch/$run" && sha256sum unitscope_*.deb unitscope-*.rpm) | sed "s/^/  $run build: /"
done
check "two package builds give the same .deb" cmp "$scratch"/{first,second}/unitscope_*.deb
check "two package builds give the same .rpm" cmp "$scratch"/{first,second}/unitscope-*.rpm
# Every member of the .deb, the .rpm's files and its build time carry one time: the last commit's.
first_deb=$(ls "$scratch"/first/unitscope_*.deb)
dpkg-deb --fsys-tarfile "$first_deb" | TZ=UTC0 tar -tv --full-time | awk '{print $4, $5}' \
  >"$scratch/deb-times"
dpkg-deb --ctrl-tarfile "$first_deb" | TZ=UTC0 tar -tv --full-time | awk '{print $4, $5}' \
  >>"$scratch/deb-times"
rpm -qp --qf '%{BUILDTIME}\n[%{FILEMTIMES}\n]' "$scratch"/first/unitscope-*.rpm 2>/dev/null \
  >"$scratch/rpm-times"
if [[ -n $epoch ]]; then
  echo "last commit: $epoch ($(TZ=UTC0 date -d "@$epoch" '+%F %T') UTC)"
  check "every time in the .deb is the last commit's" \
    diff -u <(TZ=UTC0 date -d "@$epoch" '+%F %T') <(sort -u "$scratch/deb-times")
  check "the .rpm's build time and file times are the last commit's" \
    diff -u <(echo "$epoch") <(sort -u "$scratch/rpm-times")
else
  echo "skipped: the times against the last commit (no git history at $source_dir)"
  check "the .deb carries one time" test "$(sort -u "$scratch/deb-times" | wc -l)" -eq 1
  check "the .rpm carries one time" test "$(sort -u "$scratch/rpm-times" | wc -l)" -eq 1
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
