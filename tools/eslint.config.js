// ESLint for the project's JavaScript: the stand-in gateway and phone here, the benchmarks'
// drivers in bench/ and the end-to-end tests in tests/e2e/. All of it is CommonJS run by Node.js 20.
// scripts/lint runs it from the top of the tree with this file as its configuration; `npx eslint .`
// in tools/ lints tools/ alone.
'use strict';

const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  {
    ignores: ['**/node_modules/**', '**/build*/**'],
  },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'commonjs',
      globals: { ...globals.node },
    },
    linterOptions: {
      reportUnusedDisableDirectives: 'error',
    },
    rules: {
      // `const { field, ...rest } = obj` is how the code drops a field from a copy; the dropped
      // name is unused by design.
      'no-unused-vars': ['error', { ignoreRestSiblings: true }],
    },
  },
];
