// Usage: node validate.js file.glb
// Prints the validator's report as JSON and exits 1 when it holds errors.
const fs = require('fs');
const validator = require('gltf-validator');

const file = process.argv[2];
const data = new Uint8Array(fs.readFileSync(file));
validator.validateBytes(data, { maxIssues: 100 })
  .then((report) => {
    const out = {
      errors: report.issues.numErrors,
      warnings: report.issues.numWarnings,
      messages: report.issues.messages
        .filter((m) => m.severity === 0)
        .map((m) => `${m.code} ${m.pointer || ''} ${m.message}`),
    };
    process.stdout.write(JSON.stringify(out) + '\n');
    process.exit(out.errors === 0 ? 0 : 1);
  })
  .catch((e) => {
    process.stdout.write(JSON.stringify({ errors: 1, messages: [String(e)] }) + '\n');
    process.exit(1);
  });
