#!/bin/sh
# Lays a ready managed-runtime tree for end-to-end tests:
#   make_runtime_tree.sh <cache root> <version>
# node/npm/npx wrap the image's Node, python3 wraps the system python3, uv/uvx/cloudflared are stubs that
# answer "--version". Absolute paths are resolved now, so a wrapper never finds itself on the managed PATH.
set -eu
root=${1:?cache root}
version=${2:?version}
bundle="$root/vostrand-primary-runtime"
dir="$bundle/versions/$version"
node_bin=$(command -v node)
python_bin=$(command -v python3)
npm_bin=$(command -v npm || true)
npx_bin=$(command -v npx || true)
mkdir -p "$dir/node/bin" "$dir/python/bin" "$dir/uv/bin" "$dir/cloudflared" \
  "$dir/node/lib/node_modules" "$dir/python/lib/python3.12/site-packages" "$bundle/staging" "$bundle/downloads"
wrap() { printf '#!/bin/sh\nexec "%s" "$@"\n' "$2" > "$1"; chmod 755 "$1"; }
stub() { printf '#!/bin/sh\nif [ "${1:-}" = "--version" ]; then echo "%s"; fi\nexit 0\n' "$2" > "$1"; chmod 755 "$1"; }
wrap "$dir/node/bin/node" "$node_bin"
if [ -n "$npm_bin" ]; then wrap "$dir/node/bin/npm" "$npm_bin"; else stub "$dir/node/bin/npm" "10.0.0"; fi
if [ -n "$npx_bin" ]; then wrap "$dir/node/bin/npx" "$npx_bin"; else stub "$dir/node/bin/npx" "10.0.0"; fi
wrap "$dir/python/bin/python3" "$python_bin"
stub "$dir/uv/bin/uv" "uv 0.4.0"
stub "$dir/uv/bin/uvx" "uvx 0.4.0"
stub "$dir/cloudflared/cloudflared" "cloudflared version 2024.1.0"
cat > "$dir/install.json" <<JSON
{
  "bundleVersion": "$version",
  "paths": {
    "cloudflared": "cloudflared/cloudflared",
    "node": "node/bin/node",
    "nodeModules": "node/lib/node_modules",
    "npm": "node/bin/npm",
    "npx": "node/bin/npx",
    "python": "python/bin/python3",
    "pythonSitePackages": "python/lib/python3.12/site-packages",
    "uv": "uv/bin/uv",
    "uvx": "uv/bin/uvx"
  },
  "platform": "linux-x64",
  "runtimes": {
    "cloudflared": {"binPaths": {"cloudflared": "cloudflared/cloudflared"}, "path": "cloudflared", "version": "unknown"},
    "node": {"binPaths": {"node": "node/bin/node", "npm": "node/bin/npm", "npx": "node/bin/npx"}, "path": "node", "version": "unknown"},
    "python": {"binPaths": {"python": "python/bin/python3"}, "path": "python", "version": "unknown"},
    "uv": {"binPaths": {"uv": "uv/bin/uv", "uvx": "uv/bin/uvx"}, "path": "uv", "version": "unknown"}
  },
  "source": {"kind": "managed-runtime"}
}
JSON
printf 'versions/%s' "$version" > "$bundle/current.tmp"
mv -f "$bundle/current.tmp" "$bundle/current"
