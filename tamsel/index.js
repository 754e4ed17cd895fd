'use strict';
// Loads the built add-on: TAMSEL_BINARY when set, else the project build.
const path = require('path');

const binary = process.env.TAMSEL_BINARY ||
  path.join(__dirname, '..', 'build', 'tamsel', 'tamsel.node');

module.exports = require(binary);
