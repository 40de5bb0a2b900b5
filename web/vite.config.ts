import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { constants, gzipSync } from "node:zlib";

const outDir = fileURLToPath(new URL("../dist", import.meta.url));

// Every text asset gets a ".gz" beside it, which the server sends to a browser that accepts gzip.
function gzipAssets(): Plugin {
  const compressible = /\.(js|mjs|css|html|svg|json|map|txt)$/;
  function walk(dir: string): string[] {
    return readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? walk(path) : [path];
    });
  }
  return {
    name: "tarvo-gzip-assets",
    apply: "build",
    closeBundle() {
      for (const file of walk(outDir)) {
        if (!compressible.test(file)) continue;
        const bytes = readFileSync(file);
        const packed = gzipSync(bytes, { level: constants.Z_BEST_COMPRESSION });
        if (packed.length < bytes.length) writeFileSync(`${file}.gz`, packed);
      }
    },
  };
}

// The console server's port, which the dev server proxies /api (WebSocket included) to.
const apiPort = process.env.TARVO_WEB_API_PORT ?? "18891";
const apiTarget = `http://127.0.0.1:${apiPort}`;

export default defineConfig({
  plugins: [react(), gzipAssets()],
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    // Every asset is a file of its own: nothing becomes an inline data URL or script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2022",
  },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
    proxy: {
      // The server's Host check accepts only its own address, hence changeOrigin.
      "/api": { target: apiTarget, changeOrigin: true, ws: true },
    },
  },
});
