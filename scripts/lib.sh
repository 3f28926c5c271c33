# Shared by the scripts: install Debian packages only when they are missing, so a rerun on a machine
# that has everything does nothing.
qb_missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

qb_apt_install() {
  local missing
  missing=$(qb_missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "instalando: $missing"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

qb_jobs() { nproc 2>/dev/null || echo 4; }
