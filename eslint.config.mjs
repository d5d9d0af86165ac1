// The linter: ESLint's recommended rules (mistakes, not layout) over the page (ui/) and its tests
// (tests/page/), run by scripts/test.sh as `npm run lint`.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import js from '@eslint/js';
import globals from 'globals';

// The page tests call the page's exports as globals inside the page (the harness's exposeModules
// makes every export of every ui/ module one), so those names, and no others, are the tests' page
// globals: a misspelt one is still undefined.
const UI_DIR = fileURLToPath(new URL('ui', import.meta.url));
const EXPORT = /^export\s+(?:async\s+)?(?:function\*?|class|const|let|var)\s+([A-Za-z_$][\w$]*)/gm;
const pageExports = Object.fromEntries(
  fs.readdirSync(UI_DIR)
    .filter((name) => name.endsWith('.js'))
    .flatMap((name) => [...fs.readFileSync(path.join(UI_DIR, name), 'utf8').matchAll(EXPORT)])
    .map((match) => [match[1], 'readonly']),
);

const recommended = {
  ...js.configs.recommended.rules,
  // A catch that only needs to know something failed names the error all the same.
  'no-unused-vars': ['error', { caughtErrors: 'none' }],
};

export default [
  {
    files: ['ui/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: globals.browser,
    },
    rules: recommended,
  },
  {
    // node's test files, whose functions handed to page.evaluate run in the browser page.
    files: ['tests/page/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'commonjs',
      globals: { ...globals.node, ...globals.browser, ...pageExports },
    },
    rules: recommended,
  },
];
