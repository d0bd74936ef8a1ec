// Compiles tool parameter schemas with Ajv in strict mode and validates sample arguments.
// Usage: node schema_check.mjs <input.json>, where the input is
//   {"tools": [{"name", "parameters"}...], "samples": [{"tool", "args"}...]}
// Prints {"compiled": [names], "errors": {name: message}, "samples": [true|false...]}.
import { readFileSync } from 'node:fs';
import Ajv from 'ajv';

const [file] = process.argv.slice(2);
if (!file) {
  console.error('usage: node schema_check.mjs <input.json>');
  process.exit(2);
}
const input = JSON.parse(readFileSync(file, 'utf8'));
const ajv = new Ajv({ strict: true, allErrors: true });
const compiled = [];
const errors = {};
const validators = {};
for (const tool of input.tools) {
  try {
    validators[tool.name] = ajv.compile(tool.parameters);
    compiled.push(tool.name);
  } catch (e) {
    errors[tool.name] = String(e.message);
  }
}
const samples = (input.samples ?? []).map((s) => {
  const validate = validators[s.tool];
  return validate ? validate(s.args) : null;
});
console.log(JSON.stringify({ compiled, errors, samples }));
