#!/usr/bin/env bash
# Builds the Debian package from the install rules of the build tree:
#   ./scripts/package.sh         build/orvane_<version>_amd64.deb (after ./scripts/build.sh)
#   ./scripts/package.sh check   also lints it, installs it on this machine, starts the
#                                installed program (--version, --headless-ui) and
#                                removes it again; the test command runs this
# ORVANE_BUILD_DIR moves build/ as in build.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${ORVANE_BUILD_DIR:-$here/build}
mode=${1:-build}
case $mode in
  build | check) ;;
  *)
    echo "usage: $0 [build|check]" >&2
    exit 2
    ;;
esac

if [[ ! -f $build_dir/CPackConfig.cmake ]]; then
  echo "package: $build_dir is not configured; run ./scripts/build.sh first" >&2
  exit 1
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
deb=$build_dir/orvane_${version}_$(dpkg --print-architecture).deb
rm -f "$deb"
# cpack installs the tree into a staging folder of its own, strips the binaries and
# asks dpkg-shlibdeps for the dependencies.
(cd "$build_dir" && cpack -G DEB -B "$build_dir/_packages" >/dev/null)
mv "$build_dir/_packages/$(basename "$deb")" "$deb"
rm -rf "$build_dir/_packages"
echo "package: $deb"
[[ $mode == check ]] || exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"
}

lintian --fail-on error "$deb"
appstreamcli validate --no-net "$here/packaging/org.brenwick.orvane.metainfo.xml" >/dev/null

# A copy the user installed is left alone: installing this one over it and removing
# it afterwards would take theirs away.
if dpkg-query -W -f='${Status}' orvane 2>/dev/null | grep -q 'install ok installed'; then
  echo "package: orvane is installed on this machine already; the install check is skipped" >&2
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-package-XXXXXX")
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  if dpkg-query -W -f='${Status}' orvane 2>/dev/null | grep -q 'install ok installed'; then
    apt_get remove --purge orvane >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# apt takes a path only when it names a folder ("./").
apt_get install --no-install-recommends "$(realpath "$deb")" >/dev/null
for file in /usr/bin/orvane /usr/lib/orvane/orvane-program.so /usr/lib/orvane/orvane-dashboard.so /usr/share/man/man1/orvane.1.gz \
  /usr/share/metainfo/org.brenwick.orvane.metainfo.xml /usr/share/icons/hicolor/scalable/apps/org.brenwick.orvane.svg; do
  [[ -f $file ]] || { echo "package: $file is missing after the install" >&2; exit 1; }
done
desktop-file-validate /usr/share/applications/org.brenwick.orvane.desktop

got=$(/usr/bin/orvane --version)
if [[ $got != "Orvane v$version" ]]; then
  echo "package: the installed program says \"$got\" for --version" >&2
  exit 1
fi

# A run of its own: private data and runtime folders, nothing downloaded or checked.
mkdir -p "$work/run" "$work/data"
chmod 700 "$work/run"
# Made here: the program's own redirections open them only once it has been forked,
# which may come after the first look below.
: >"$work/out"
: >"$work/err"
XDG_RUNTIME_DIR=$work/run ORVANE_DATA_DIR=$work/data ORVANE_NO_AUTO_DOWNLOAD=1 ORVANE_DISABLE_SHARED_MODELS=1 \
  ORVANE_VERSION_POLICY_URL=http://127.0.0.1:9/policy.json \
  /usr/bin/orvane --headless-ui >"$work/out" 2>"$work/err" </dev/null &
pid=$!
url=
for ((i = 0; i < 200; i++)); do
  url=$(sed -n 's/^ORVANE_UI_URL=//p' "$work/out")
  [[ -n $url ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -z $url ]]; then
  echo "package: the installed program printed no ORVANE_UI_URL line; its standard error:" >&2
  cat "$work/err" >&2
  exit 1
fi
status=$(curl -s -o /dev/null -w '%{http_code}' "$url")
if [[ $status != 200 ]]; then
  echo "package: the dashboard at $url answered $status" >&2
  exit 1
fi
kill -TERM "$pid"
code=0
for ((i = 0; i < 200; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  echo "package: the installed program did not stop within 10 s of SIGTERM" >&2
  exit 1
fi
wait "$pid" || code=$?
pid=
if ((code != 0)); then
  echo "package: the installed program ended with status $code after SIGTERM" >&2
  exit 1
fi

apt_get remove --purge orvane >/dev/null
if [[ -e /usr/bin/orvane ]]; then
  echo "package: /usr/bin/orvane is still there after the removal" >&2
  exit 1
fi
echo "package: $(basename "$deb") linted, installed, started ($url) and removed"
