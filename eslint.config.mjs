// The page's linter: ESLint's recommended rules (mistakes, not layout) over ui/, run by
// scripts/test.sh as `npm run lint`.
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    files: ['ui/**/*.js'],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: globals.browser,
    },
    rules: {
      ...js.configs.recommended.rules,
      // A catch that only needs to know something failed names the error all the same.
      'no-unused-vars': ['error', { caughtErrors: 'none' }],
    },
  },
];
