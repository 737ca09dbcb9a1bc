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

test('every COM interface the TDL declares is a method of the connector, with its parameters', () => {
  const cs = readFileSync(path.join(root, 'addon', 'connector', 'Connector.cs'), 'utf8');
  const progId = /\[ProgId\("([^"]+)"\)\]/.exec(cs)[1];
  const iface = cs.slice(cs.indexOf('public interface IConnector'), cs.indexOf('public class Connector'));
  const methods = new Map([...iface.matchAll(/\[DispId\(\d+\)\]\s*(\w+)\s+(\w+)\(([^)]*)\)/g)]
    .map(([, ret, name, params]) => [name, { ret, params: params.trim() ? params.split(',').map((p) => p.trim().split(/\s+/)[0]) : [] }]));
  const declared = [...shipped.matchAll(/\[COM Interface: ([^\]]+)\]\r\n((?:    .*\r\n)+)/g)];
  assert.ok(declared.length > 0);
  for (const [, name, body] of declared) {
    const attr = (a) => [...body.matchAll(new RegExp(`^\\s+${a}\\s*:\\s*(.*?)\\s*$`, 'gm'))].map((m) => m[1]);
    assert.equal(`${attr('Project')[0]}.${attr('Class')[0]}`, progId, name);
    const m = methods.get(attr('Interface')[0]);
    assert.ok(m, `${name}: the connector has no method ${attr('Interface')[0]}`);
    assert.deepEqual(attr('Parameters').map((p) => p.split(/\s*:\s*/)[1]), m.params.map(() => 'String'), name);
    assert.deepEqual(m.params, m.params.map(() => 'string'), name);
    assert.equal(m.ret, 'string', name);
    assert.deepEqual(attr('Returns'), ['String'], name);
  }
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
