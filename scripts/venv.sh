# Sourced by scripts/deps, demo, test and .ci/run: the Python they install into and run with.
# An active virtual environment is used as it is; otherwise the checkout's .venv, which
# scripts/deps creates.  A system Python refuses pip installs (PEP 668), a venv never does.
# Set by hand rather than through bin/activate, which fails under `set -u`.
own_venv="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)/.venv"
if [ -z "${VIRTUAL_ENV:-}" ]; then
  VIRTUAL_ENV=$own_venv
elif [ ! -e "$VIRTUAL_ENV" ] && [ "$VIRTUAL_ENV" != "$own_venv" ]; then
  # A stale export (the checkout's own .venv is made by scripts/deps).
  echo "VIRTUAL_ENV names $VIRTUAL_ENV, which does not exist: unset VIRTUAL_ENV to use this" \
       "checkout's .venv, or create it (python3 -m venv $VIRTUAL_ENV)" >&2
  return 1
fi
export VIRTUAL_ENV
# Its bin first: python3, pip's cmake, ninja and pytest, and CMake's find_program, all find it.
case "$PATH" in
  "$VIRTUAL_ENV/bin" | "$VIRTUAL_ENV/bin:"*) ;;
  *) export PATH="$VIRTUAL_ENV/bin:$PATH" ;;
esac
unset PYTHONHOME
