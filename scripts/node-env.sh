# Sourced by the scripts: puts the Node.js that scripts/install-deps.sh laid for the front end first on PATH,
# when it laid one (the system's Node.js is older than the front end's tools need). Sourcing it changes
# nothing else.
TARVO_NODE_VERSION=22.22.0
TARVO_NODE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/tarvo/node-v$TARVO_NODE_VERSION"
if [ -x "$TARVO_NODE_DIR/bin/node" ]; then
  case ":$PATH:" in
    *":$TARVO_NODE_DIR/bin:"*) ;;
    *) export PATH="$TARVO_NODE_DIR/bin:$PATH" ;;
  esac
fi
