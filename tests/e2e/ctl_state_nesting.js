// The companion tool refuses the state files the service's store refuses,
// with the same cause: one table of cases for both
// (tests/fixtures/state_nesting_cases.json; the store's side is
// FileStateStoreTest.NestingIsRefusedAsTheSharedCasesSay).
//   node ctl_state_nesting.js <path of ctl.js> <path of the cases>
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [ctl, casesFile] = process.argv.slice(2);
const { cause, cases } = JSON.parse(fs.readFileSync(casesFile, 'utf8'));
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ctl-nesting-'));
let failed = 0;
try {
  process.env.HOME = home;
  const { listedSessions } = require(path.resolve(ctl));
  const file = path.join(home, '.claude', 'tts', 'state.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  for (const c of cases) {
    fs.writeFileSync(file, c.text.map(([piece, count]) => piece.repeat(count)).join(''));
    const got = listedSessions();
    try {
      assert.deepStrictEqual(got, c.refused ? { ids: [], refused: cause } : { ids: c.ids });
      console.log(`PASS ${c.name}`);
    } catch (_) {
      failed += 1;
      console.error(`FAIL ${c.name}: got ${JSON.stringify(got)}`);
    }
  }
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
assert.ok(cases.length > 0, 'no cases read');
process.exitCode = failed === 0 ? 0 : 1;
