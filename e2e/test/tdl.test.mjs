// The Tally-side TDL, checked without Tally: the one shipped file resolves every definition it
// names (ours or TallyPrime's own), is well formed and has CR LF line ends; and the check
// catches the faults that made Tally refuse or crash on earlier files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkTDL } from '../lib/tdlcheck.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const tdlDir = path.join(root, 'addon', 'tdl');
const shipped = readFileSync(path.join(tdlDir, 'Parlevox.tdl'), 'latin1');

test('one TDL file ships, and every definition it names resolves', () => {
  // A second file could be switched off on its own in Tally and leave the other one dangling.
  assert.deepEqual(readdirSync(tdlDir).filter((f) => f.toLowerCase().endsWith('.tdl')), ['Parlevox.tdl']);
  assert.deepEqual(checkTDL(shipped), []);
});

test('the check catches a missing definition, a broken block or bracket and LF line ends', () => {
  const cases = [
    // [what, from, to, expected problem]
    ['a stock report that does not exist', 'Use    : Printed Invoice', 'Use    : Voucher Printing',
      'report "Voucher Printing" is neither ours nor a TallyPrime default'],
    ['a typo in a called function', 'CALL : ParlevoxExport :', 'CALL : ParlevoxExprot :', 'function "ParlevoxExprot" is not defined'],
    ['a typo in a COM interface', 'EXEC COM INTERFACE : Parlevox Export Folder', 'EXEC COM INTERFACE : Parlevox Export Folders',
      'COM interface "Parlevox Export Folders" is not defined'],
    ['a guard naming no COM interface', '$$IsCOMInterfaceInvokable:Parlevox Check Service', '$$IsCOMInterfaceInvokable:Parlevox Check',
      'COM interface "Parlevox Check" is not defined'],
    ['an unknown function', '$$IsFileExists:##pvFile', '$$FileExists:##pvFile', 'function $$FileExists is neither ours'],
    ['an unknown formula', '@@ParlevoxNoAnswer', '@@ParlevoxNoReply', 'formula @@ParlevoxNoReply is not defined'],
    ['an unknown variable', '##pvAnswer', '##pvAnswr', 'variable ##pvAnswr is not defined'],
    ['altering a stock form that does not exist', '[#Form: Ledger Vouchers]', '[#Form: Ledger Voucher]',
      'form "Ledger Voucher" is not a TallyPrime default'],
    ['a button that is not defined', 'Add : Button : Parlevox Check Button', 'Add : Button : Parlevox Check Buton',
      'button "Parlevox Check Buton" is not defined'],
    ['an IF without END IF', '    02 :     RETURN : "sales_order"\r\n    03 : END IF\r\n', '    02 :     RETURN : "sales_order"\r\n',
      'IF without its END IF'],
    ['an unclosed bracket', '$$String:($$Abs:$Amount)', '$$String:($$Abs:$Amount', 'an unclosed "("'],
    ['an unclosed quote', 'Title    : "Send on WhatsApp"', 'Title    : "Send on WhatsApp', 'an unclosed quote'],
    ['a definition twice', '[Function: ParlevoxCheck]', '[Function: ParlevoxExport]', 'function "ParlevoxExport" is defined twice'],
    ['a broken section header', '[Function: ParlevoxCheck]', '[Function ParlevoxCheck]', 'malformed section header'],
    ['statements out of order', '    02 :     RETURN : "sales_order"', '    00 :     RETURN : "sales_order"', 'statement 00 does not follow 1'],
    ['LF line ends', '\r\n', '\n', 'line end is LF, not CR LF'],
  ];
  for (const [what, from, to, expected] of cases) {
    const broken = shipped.split(from).join(to);
    assert.notEqual(broken, shipped, `${what}: the fixture did not change the file`);
    const problems = checkTDL(broken);
    assert.ok(problems.some((p) => p.includes(expected)), `${what}: expected "${expected}" in\n${problems.join('\n')}`);
  }
});
