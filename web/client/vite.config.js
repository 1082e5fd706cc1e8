// Builds the client into one script (an IIFE that defines the global `WebClient`) and one style
// sheet, named after the application and its version, plus a copy of axios.min.js. The script
// expects axios as the global `axios` (the pages load axios.min.js first).
//
//   AVTO_WEB_OUT     output folder (default: dist)
//   AVTO_WEB_BUNDLE  base name of the two files (default: avto800)
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.env.AVTO_WEB_OUT || resolve(here, 'dist'));
const bundle = process.env.AVTO_WEB_BUNDLE || 'avto800';

// Copies the browser build of axios beside the bundle.
function copyAxios() {
  return {
    name: 'copy-axios',
    apply: 'build',
    closeBundle() {
      mkdirSync(outDir, { recursive: true });
      copyFileSync(resolve(here, 'node_modules/axios/dist/axios.min.js'), resolve(outDir, 'axios.min.js'));
    },
  };
}

export default defineConfig({
  plugins: [vue(), copyAxios()],
  publicDir: false,
  define: {
    'process.env.NODE_ENV': JSON.stringify('production'),
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2019',
    minify: true,
    sourcemap: false,
    reportCompressedSize: false,
    lib: {
      entry: resolve(here, 'src/main.js'),
      name: 'WebClient',
      formats: ['iife'],
      fileName: () => `${bundle}.js`,
      cssFileName: bundle,
    },
    rollupOptions: {
      external: ['axios'],
      output: { globals: { axios: 'axios' } },
    },
  },
});
