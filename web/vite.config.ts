import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

// The console server's port, which the dev server proxies /api (WebSocket included) to.
const apiPort = process.env.TARVO_WEB_API_PORT ?? "18891";
const apiTarget = `http://127.0.0.1:${apiPort}`;

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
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
