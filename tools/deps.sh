# Sourced by run.sh and test.sh: makes sure the Debian packages the build needs are there.
# As root it installs what is missing with apt-get; otherwise it prints the exact command
# and stops, since installing needs root.

zelmarind_packages=(cmake ninja-build g++ pkg-config libgtest-dev qt6-base-dev libgl-dev
  libxcb1-dev qt6-qpa-plugins xvfb x11-utils xdotool lintian dpkg-dev binutils
  libudev-dev libinih-dev umockdev libumockdev-dev
  nlohmann-json3-dev libpq-dev postgresql gettext git openssl)

zelmarind_ensure_packages() {
  local missing=() pkg
  for pkg in "${zelmarind_packages[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local cmd="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing. Install them as root, then run this again:" >&2
    echo "  sudo apt-get update && sudo $cmd" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
