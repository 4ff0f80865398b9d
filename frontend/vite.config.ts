/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is packed into the desktop executable: one HTML document, one
// module script and one stylesheet, both under /assets/ with hashed names.
// Modules loaded on demand (the simulated backend, for running the page
// without a desktop backend) go to /standalone/, which the executable leaves
// out.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { chunkFileNames: "standalone/[name]-[hash].js" },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Screen tests render long lists in jsdom; on a busy two-core machine
    // they can take several seconds, which is no fault of the page.
    testTimeout: 30000,
  },
});
