// Runs the bridge's answer scripts for the committed page messages in Node's
// engine, as the page would run them, and checks that each hands the page's
// callback exactly the JSON text the host meant, and that JSON.parse takes it.
//
//   node check_answers.mjs BRIDGE_ANSWERS FOLDER...

import { execFileSync } from 'node:child_process';
import vm from 'node:vm';

const [generator, ...folders] = process.argv.slice(2);
if (!generator || folders.length === 0) {
  console.error('usage: node check_answers.mjs BRIDGE_ANSWERS FOLDER...');
  process.exit(2);
}

const lines = execFileSync(generator, folders, { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 })
  .split('\n')
  .filter((line) => line !== '');

let passed = 0;
let failed = 0;
for (const line of lines) {
  const { input, script, json } = JSON.parse(line);
  const received = [];
  const bridge = {
    settle: (id, ok, text) => received.push(text),
    progress: (channel, text) => received.push(text),
    emit: (name, text) => received.push(text),
  };
  let problem = null;
  try {
    vm.runInNewContext(script, { window: { __corvane: bridge } }, { timeout: 5000 });
    if (received.length !== 1) {
      problem = `the script called the page ${received.length} times`;
    } else if (received[0] !== json) {
      problem = 'the page received other text than the host meant';
    } else {
      JSON.parse(received[0]);
    }
  } catch (error) {
    problem = `${error.name}: ${error.message}`;
  }
  if (problem) {
    failed += 1;
    console.error(`${input}: ${problem}\n  script: ${script.slice(0, 300)}`);
  } else {
    passed += 1;
  }
}
if (passed + failed === 0) {
  console.error('no answers were made: the corpus has no page messages');
  process.exit(1);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
