import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { cpSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipAsync } from "@gfx/zopfli";

const outDir = fileURLToPath(new URL("../dist", import.meta.url));

// Every text asset gets a ".gz" beside it, which the server sends to a browser that accepts gzip: zopfli's
// gzip, a few per cent smaller than zlib's best, decoded by every browser the same way.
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
    async closeBundle() {
      const files = walk(outDir).filter((file) => compressible.test(file));
      await Promise.all(
        files.map(async (file) => {
          const bytes = readFileSync(file);
          const packed = await gzipAsync(bytes, { numiterations: 15 });
          // Even a chunk of a few bytes gets one, if not smaller: every asset is sent the same way.
          writeFileSync(`${file}.gz`, packed);
        }),
      );
    },
  };
}

// What the PDF drawer reads beside its code, laid under pdfjs/ in the build: the predefined character maps
// (Chinese text in fonts a document does not embed), the standard fonts, and the image decoders. Its
// script engine for a document's own scripts is left out: no document script is run.
function pdfAssets(): Plugin {
  const from = fileURLToPath(new URL("./node_modules/pdfjs-dist/", import.meta.url));
  return {
    name: "tarvo-pdf-assets",
    apply: "build",
    writeBundle() {
      const to = join(outDir, "pdfjs");
      mkdirSync(to, { recursive: true });
      cpSync(join(from, "cmaps"), join(to, "cmaps"), { recursive: true });
      cpSync(join(from, "standard_fonts"), join(to, "standard_fonts"), { recursive: true });
      mkdirSync(join(to, "wasm"), { recursive: true });
      for (const name of readdirSync(join(from, "wasm"))) if (!name.startsWith("quickjs")) cpSync(join(from, "wasm", name), join(to, "wasm", name));
    },
  };
}

// The console server's port, which the dev server proxies /api (WebSocket included) to.
const apiPort = process.env.TARVO_WEB_API_PORT ?? "18891";
const apiTarget = `http://127.0.0.1:${apiPort}`;

export default defineConfig({
  plugins: [react(), pdfAssets(), gzipAssets()],
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    // Every asset is a file of its own: nothing becomes an inline data URL or script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2022",
    // Terser's two passes leave a few per cent less to send than the default minifier.
    minify: "terser",
    terserOptions: { compress: { passes: 2 }, format: { comments: false } },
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
