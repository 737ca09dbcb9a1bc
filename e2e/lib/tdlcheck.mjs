// A static check of our TDL, since no Tally runs here. Tally refuses a file whose definitions do
// not resolve ("Could not find description", which also stops TallyPrime), so the check finds
// every definition the file names and requires it to be ours or one of TallyPrime's own listed
// below; it also checks the form of sections, statements, blocks, brackets and quotes, and the
// CR LF line ends Tally expects. It knows the subset of TDL that the add-on uses and refuses the
// rest, so a new construct gets a look (and a line here) before it ships.

// TallyPrime's own definitions that the add-on names. Source: TallyPrime's published TDL
// reference (its language definition, action and function lists, the COM Interface definition)
// and the lists of its default definitions (stock report, form and menu names). A name goes on
// this list only with such a source; a guess belongs in the by-hand test of addon/README.md.
export const TALLY_DEFAULTS = {
  report: ['Printed Invoice', 'Printed Receipt', 'Voucher Print', 'Jrnl Print', 'Order Voucher', 'Voucher'],
  form: ['Voucher', 'Ledger Outstandings', 'Ledger Vouchers', 'VCHPRN DCNote', 'VCHPRN SOrder'],
  menu: ['Gateway of Tally'],
  function: [
    'IsSalesOrder', 'IsSales', 'IsReceipt', 'IsPayment', 'IsCreditNote', 'IsDebitNote', 'IsJournal',
    'IsEmpty', 'String', 'Abs', 'IsDr', 'SysName', 'IsFileExists', 'IsCOMInterfaceInvokable', 'LastResult',
  ],
  variable: ['SVExportFormat', 'SVExportFormatVar', 'SVExportLocation', 'SVPrintFileName', 'SVOpenFileAfterExport',
    'SVCurrentCompany', 'LedgerName'],
  // Object types, and the repeated sub-objects collected by Type : <sub> : <owner>.
  object: ['Voucher', 'Ledger'],
  subObject: ['ContactDetails : Ledger'],
  // Actions in event lists besides Call.
  eventAction: ['Form Accept'],
  event: ['Form Accept'],
  key: /^(Ctrl|Alt|Shift)( \+ (Ctrl|Alt|Shift))* \+ [A-Z0-9]$/,
  sysName: ['PDF'],
};

// Attributes each kind of definition may carry here.
const ATTRIBUTES = {
  'com interface': ['Project', 'Class', 'Interface', 'Parameters', 'Returns'],
  function: ['Parameter', 'Variable', 'Returns'],
  report: ['Use', 'Object', 'Form'],
  collection: ['Type', 'ChildOf'],
  variable: ['Type'],
  button: ['Key', 'Title', 'Inactive', 'Action'],
  form: ['Add', 'On'],
  menu: ['Add', 'On'],
};
const TYPES = ['String', 'Logical', 'Number', 'Amount', 'Date'];

// Function statements: the action and how its parameters are read.
const ACTIONS = ['EXEC COM INTERFACE', 'WALK COLLECTION', 'END WALK', 'EXPORT REPORT', 'EXPORT', 'MSG BOX', 'END IF',
  'DO IF', 'IF', 'SET', 'CALL', 'RETURN'];

const norm = (s) => s.trim().replace(/\s+/g, ' ');
const key = (s) => norm(s).toLowerCase();

// Splits on ":" outside quotes and brackets.
function splitColons(text) {
  const parts = [];
  let depth = 0;
  let quoted = false;
  let cur = '';
  for (const c of text) {
    if (c === '"') quoted = !quoted;
    else if (!quoted && c === '(') depth++;
    else if (!quoted && c === ')') depth--;
    if (c === ':' && !quoted && depth === 0) { parts.push(cur.trim()); cur = ''; } else cur += c;
  }
  parts.push(cur.trim());
  return parts;
}

function checkBrackets(text) {
  let depth = 0;
  let quoted = false;
  for (const c of text) {
    if (c === '"') quoted = !quoted;
    else if (!quoted && c === '(') depth++;
    else if (!quoted && c === ')' && --depth < 0) return 'a ")" without its "("';
  }
  if (quoted) return 'an unclosed quote';
  if (depth) return 'an unclosed "("';
  return null;
}

// Returns a list of problems, each "line N: text"; empty when the file passes.
export function checkTDL(text) {
  const problems = [];
  const at = (n, msg) => problems.push(`line ${n}: ${msg}`);

  if (/[^\r]\n|^\n/.test(text)) at(text.slice(0, text.search(/[^\r]\n|^\n/) + 1).split('\n').length, 'line end is LF, not CR LF');
  if (/\r(?!\n)/.test(text)) at(text.slice(0, text.search(/\r(?!\n)/)).split('\n').length, 'a lone CR');
  if (text.length && !text.endsWith('\r\n')) at(text.split('\n').length, 'the last line has no CR LF');

  // Pass 1: sections and their lines.
  const sections = [];
  let cur = null;
  text.split('\n').forEach((raw, i) => {
    const n = i + 1;
    const line = raw.replace(/\r$/, '');
    const t = line.trim();
    if (!t || t.startsWith(';;')) return;
    if (t.startsWith('[')) {
      const m = /^\[(#?)([A-Za-z ]+?)\s*:\s*([^\]]+?)\s*\]$/.exec(t);
      if (!m || line !== t) { at(n, `malformed section header ${t}`); cur = null; return; }
      cur = { n, alter: m[1] === '#', type: key(m[2]), name: norm(m[3]), lines: [] };
      sections.push(cur);
      return;
    }
    if (!cur) { at(n, 'a line outside any section'); return; }
    if (!/^\s/.test(line)) { at(n, 'a definition line that is not indented'); return; }
    const bad = checkBrackets(t);
    if (bad) at(n, bad);
    cur.lines.push({ n, t });
  });

  // Definitions of ours, by kind.
  const ours = { 'com interface': new Set(), function: new Set(), report: new Set(), collection: new Set(),
    variable: new Set(), button: new Set(), formula: new Set(), form: new Set(), menu: new Set() };
  const seen = new Set();
  for (const s of sections) {
    if (s.type === 'system') {
      if (!['variable', 'formula'].includes(key(s.name))) at(s.n, `unknown system section ${s.name}`);
      continue;
    }
    if (s.alter) {
      if (!['form', 'menu'].includes(s.type)) at(s.n, `altering a ${s.type} is not used here`);
      else if (!TALLY_DEFAULTS[s.type].includes(s.name)) at(s.n, `${s.type} "${s.name}" is not a TallyPrime default`);
      continue;
    }
    if (!(s.type in ours) || s.type === 'formula') { at(s.n, `unknown definition type ${s.type}`); continue; }
    const id = `${s.type}|${key(s.name)}`;
    if (seen.has(id)) at(s.n, `${s.type} "${s.name}" is defined twice`);
    seen.add(id);
    ours[s.type].add(key(s.name));
  }
  const systemVars = new Set();
  for (const s of sections.filter((x) => x.type === 'system')) {
    for (const { n, t } of s.lines) {
      const [name, ...rest] = splitColons(t);
      if (!rest.length) { at(n, `expected Name : value, got ${t}`); continue; }
      if (key(s.name) === 'formula') {
        if (ours.formula.has(key(name))) at(n, `formula "${name}" is defined twice`);
        ours.formula.add(key(name));
      } else {
        if (!ours.variable.has(key(name))) at(n, `value for variable "${name}", which has no [Variable] definition`);
        systemVars.add(key(name));
      }
    }
  }
  for (const v of ours.variable) if (!systemVars.has(v)) problems.push(`variable "${v}" has no value in [System: Variable]`);

  const is = (kind, name) => ours[kind]?.has(key(name)) || (TALLY_DEFAULTS[kind] || []).some((d) => key(d) === key(name));

  // Every $$function, @@formula and ##variable in a formula; locals are a function's own.
  function formula(n, f, locals) {
    for (const m of f.matchAll(/\$\$([A-Za-z][A-Za-z0-9]*)(?::([^():]+))?/g)) {
      if (!is('function', m[1])) at(n, `function $$${m[1]} is neither ours nor a TallyPrime default`);
      if (m[1] === 'IsCOMInterfaceInvokable' && !is('com interface', m[2] || '')) at(n, `COM interface "${(m[2] || '').trim()}" is not defined`);
      if (m[1] === 'SysName' && !TALLY_DEFAULTS.sysName.includes((m[2] || '').trim())) at(n, `unknown system name ${m[2]}`);
    }
    for (const m of f.matchAll(/@@([A-Za-z][A-Za-z0-9]*)/g)) if (!is('formula', m[1])) at(n, `formula @@${m[1]} is not defined`);
    for (const m of f.matchAll(/##([A-Za-z][A-Za-z0-9]*)/g)) {
      if (!locals.has(key(m[1])) && !is('variable', m[1])) at(n, `variable ##${m[1]} is not defined`);
    }
  }

  for (const s of sections) {
    if (s.type === 'system') {
      for (const { n, t } of s.lines) formula(n, splitColons(t).slice(1).join(':'), new Set());
      continue;
    }
    const allowed = ATTRIBUTES[s.type] || [];
    const locals = new Set();
    const blocks = [];
    let last = 0;
    for (const { n, t } of s.lines) {
      const stmt = /^(\d+)\s*:\s*(.*)$/.exec(t);
      if (stmt) {
        if (s.type !== 'function') { at(n, 'a numbered statement outside a function'); continue; }
        const label = Number(stmt[1]);
        if (label <= last) at(n, `statement ${stmt[1]} does not follow ${last}`);
        last = label;
        statement(n, stmt[2], locals, blocks);
        continue;
      }
      const [attr, ...args] = splitColons(t);
      if (!allowed.includes(attr)) { at(n, `attribute "${attr}" is not used on a ${s.type} here`); continue; }
      if (last) at(n, `attribute ${attr} after the statements`);
      attribute(s, n, attr, args, locals);
    }
    for (const b of blocks) at(b.n, `${b.kind} without its ${b.kind === 'IF' ? 'END IF' : 'END WALK'}`);
  }

  function attribute(s, n, attr, args, locals) {
    const want = (count) => { if (args.length !== count) at(n, `${attr} takes ${count} value(s), got ${args.length}`); };
    switch (`${s.type}.${attr}`) {
      case 'com interface.Parameters': {
        if (args.length < 2 || !TYPES.includes(args[1])) at(n, `Parameters : name : type, got ${args.join(' : ')}`);
        break;
      }
      case 'com interface.Returns': case 'variable.Type':
        if (args.length !== 1 || !TYPES.includes(args[0])) at(n, `unknown type ${args.join(':')}`);
        break;
      case 'com interface.Project': case 'com interface.Class': case 'com interface.Interface':
        want(1);
        if (!/^[A-Za-z][A-Za-z0-9]*$/.test(args[0] || '')) at(n, `${attr} must be a plain name`);
        break;
      case 'function.Parameter': case 'function.Variable':
        want(2);
        if (!TYPES.includes(args[1])) at(n, `unknown type ${args[1]}`);
        locals.add(key(args[0]));
        break;
      case 'function.Returns':
        want(1);
        if (!TYPES.includes(args[0])) at(n, `unknown type ${args[0]}`);
        break;
      case 'report.Use':
        want(1);
        if (!is('report', args[0])) at(n, `report "${args[0]}" is neither ours nor a TallyPrime default`);
        break;
      case 'report.Form':
        want(1);
        if (!is('form', args[0])) at(n, `form "${args[0]}" is neither ours nor a TallyPrime default`);
        break;
      case 'report.Object':
        want(2);
        if (!TALLY_DEFAULTS.object.includes(args[0])) at(n, `unknown object type ${args[0]}`);
        formula(n, args[1] || '', locals);
        break;
      case 'collection.Type':
        if (!TALLY_DEFAULTS.subObject.includes(args.join(' : ')) && !(args.length === 1 && TALLY_DEFAULTS.object.includes(args[0]))) {
          at(n, `unknown collection type ${args.join(' : ')}`);
        }
        break;
      case 'collection.ChildOf': case 'button.Inactive':
        formula(n, args.join(':'), locals);
        break;
      case 'button.Key':
        want(1);
        if (!TALLY_DEFAULTS.key.test(args[0] || '')) at(n, `malformed key ${args[0]}`);
        break;
      case 'button.Title':
        want(1);
        if (!/^"[^"]*"$/.test(args[0] || '')) at(n, 'a title is one quoted text');
        break;
      case 'button.Action':
        call(n, args, locals);
        break;
      case 'form.Add': case 'menu.Add':
        if (args.length !== 2 || args[0] !== 'Button') at(n, `only Add : Button : name is used here, got ${args.join(' : ')}`);
        else if (!is('button', args[1])) at(n, `button "${args[1]}" is not defined`);
        break;
      case 'form.On': case 'menu.On': {
        // The condition ends at the next ":", so one with colons of its own goes in a formula.
        const [event, cond, ...action] = args;
        if (!TALLY_DEFAULTS.event.includes(event)) at(n, `unknown event ${event}`);
        formula(n, cond || '', locals);
        if (action.length === 1 && TALLY_DEFAULTS.eventAction.includes(action[0])) break;
        call(n, action, locals);
        break;
      }
      default:
        at(n, `attribute ${attr} is not checked for a ${s.type}`);
    }
  }

  // "Call : Function : args..." in buttons and events.
  function call(n, args, locals) {
    if (args[0] !== 'Call' || args.length < 2) { at(n, `expected Call : function, got ${args.join(' : ')}`); return; }
    if (!is('function', args[1])) at(n, `function "${args[1]}" is not defined`);
    for (const a of args.slice(2)) formula(n, a, locals);
  }

  function statement(n, body, locals, blocks) {
    const upper = body.toUpperCase();
    const action = ACTIONS.find((a) => upper === a || upper.startsWith(a + ' ') || upper.startsWith(a + ':'));
    if (!action) { at(n, `unknown action in ${body}`); return; }
    const args = splitColons(body.slice(action.length).replace(/^\s*:?/, ''));
    const rest = args.filter((a) => a !== '');
    switch (action) {
      case 'IF':
        blocks.push({ kind: 'IF', n });
        formula(n, rest.join(':'), locals);
        break;
      case 'WALK COLLECTION':
        blocks.push({ kind: 'WALK COLLECTION', n });
        if (!is('collection', rest[0] || '')) at(n, `collection "${rest[0]}" is not defined`);
        break;
      case 'END IF': case 'END WALK': {
        const open = blocks.pop();
        const want = action === 'END IF' ? 'IF' : 'WALK COLLECTION';
        if (!open || open.kind !== want) at(n, `${action} without its ${want}`);
        break;
      }
      case 'SET':
        if (rest.length < 2) { at(n, 'SET : variable : value'); break; }
        if (!locals.has(key(rest[0])) && !is('variable', rest[0])) at(n, `SET of undefined variable ${rest[0]}`);
        formula(n, rest.slice(1).join(':'), locals);
        break;
      case 'RETURN':
        formula(n, rest.join(':'), locals);
        break;
      case 'MSG BOX':
        if (rest.length !== 2) at(n, 'MSG BOX : title : message');
        formula(n, rest.join(':'), locals);
        break;
      case 'CALL':
        call(n, ['Call', ...rest], locals);
        break;
      case 'EXEC COM INTERFACE':
        if (!is('com interface', rest[0] || '')) at(n, `COM interface "${rest[0]}" is not defined`);
        for (const a of rest.slice(1)) formula(n, a, locals);
        break;
      case 'EXPORT':
        if (rest.length !== 2 || rest[1] !== 'Yes') at(n, 'EXPORT : report : Yes (no configuration screen)');
        if (!is('report', rest[0] || '')) at(n, `report "${rest[0]}" is neither ours nor a TallyPrime default`);
        break;
      case 'EXPORT REPORT':
        if (rest.join(':') !== '.:Yes') at(n, 'EXPORT REPORT : . : Yes (the report on screen)');
        break;
      case 'DO IF': {
        // DO IF : condition : action...
        const [cond, ...inner] = args;
        formula(n, cond || '', locals);
        statement(n, inner.join(' : '), locals, []);
        break;
      }
      default:
        break;
    }
  }

  return problems;
}
