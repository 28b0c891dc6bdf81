'use strict';
// The small XML dialect of gateway documents: one root element whose children are text elements or
// nested elements. Parsing is strict enough to reject what is not XML; attributes are read and
// ignored; entities are decoded. Building escapes text, so values may hold any characters.

const ENTITIES = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };
const NAME = /^[A-Za-z_:][-A-Za-z0-9_.:]*/;

class XmlError extends Error {}

function decodeEntities(text) {
  if (/&(?!#x[0-9a-fA-F]+;|#[0-9]+;|[a-z]+;)/.test(text)) throw new XmlError('stray "&"');
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (m, e) => {
    if (e[0] === '#') {
      const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      if (!Number.isFinite(code) || code > 0x10ffff) throw new XmlError(`bad character reference ${m}`);
      return String.fromCodePoint(code);
    }
    if (!(e in ENTITIES)) throw new XmlError(`unknown entity ${m}`);
    return ENTITIES[e];
  });
}

function escapeText(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Returns the root element as { name, children: [element...], text }.
function parse(input) {
  const s = String(input);
  let i = 0;

  const skipMisc = () => {
    for (;;) {
      while (i < s.length && /\s/.test(s[i])) i++;
      if (s.startsWith('<?', i)) {
        const e = s.indexOf('?>', i);
        if (e < 0) throw new XmlError('unterminated declaration');
        i = e + 2;
      } else if (s.startsWith('<!--', i)) {
        const e = s.indexOf('-->', i);
        if (e < 0) throw new XmlError('unterminated comment');
        i = e + 3;
      } else {
        return;
      }
    }
  };

  const element = (depth) => {
    if (depth > 64) throw new XmlError('nesting too deep');
    if (s[i] !== '<') throw new XmlError(`expected "<" at ${i}`);
    i++;
    const m = NAME.exec(s.slice(i, i + 256));
    if (!m) throw new XmlError(`bad element name at ${i}`);
    const name = m[0];
    i += name.length;
    // Attributes: name="value" or name='value'.
    for (;;) {
      while (i < s.length && /\s/.test(s[i])) i++;
      if (s.startsWith('/>', i)) {
        i += 2;
        return { name, children: [], text: '' };
      }
      if (s[i] === '>') {
        i++;
        break;
      }
      const a = NAME.exec(s.slice(i, i + 256));
      if (!a) throw new XmlError(`bad attribute in <${name}>`);
      i += a[0].length;
      while (/\s/.test(s[i] || '')) i++;
      if (s[i] !== '=') throw new XmlError(`attribute without value in <${name}>`);
      i++;
      while (/\s/.test(s[i] || '')) i++;
      const q = s[i];
      if (q !== '"' && q !== "'") throw new XmlError(`unquoted attribute in <${name}>`);
      const e = s.indexOf(q, i + 1);
      if (e < 0) throw new XmlError(`unterminated attribute in <${name}>`);
      i = e + 1;
    }
    const children = [];
    let text = '';
    for (;;) {
      if (i >= s.length) throw new XmlError(`unterminated <${name}>`);
      if (s.startsWith('</', i)) {
        i += 2;
        if (!s.startsWith(name, i)) throw new XmlError(`mismatched end tag for <${name}>`);
        i += name.length;
        while (/\s/.test(s[i] || '')) i++;
        if (s[i] !== '>') throw new XmlError(`bad end tag for <${name}>`);
        i++;
        return { name, children, text: children.length ? '' : text };
      }
      if (s.startsWith('<!--', i)) {
        const e = s.indexOf('-->', i);
        if (e < 0) throw new XmlError('unterminated comment');
        i = e + 3;
      } else if (s.startsWith('<![CDATA[', i)) {
        const e = s.indexOf(']]>', i);
        if (e < 0) throw new XmlError('unterminated CDATA');
        text += s.slice(i + 9, e);
        i = e + 3;
      } else if (s[i] === '<') {
        children.push(element(depth + 1));
      } else {
        const e = s.indexOf('<', i);
        const chunk = s.slice(i, e < 0 ? s.length : e);
        text += decodeEntities(chunk);
        i += chunk.length;
      }
    }
  };

  skipMisc();
  if (i >= s.length) throw new XmlError('no root element');
  const root = element(0);
  skipMisc();
  if (i < s.length) throw new XmlError('content after the root element');
  return root;
}

// Level-1 fields the way the node flattens them: text children by name (a later one wins),
// element children by name plus their position among all children, with an empty value.
function fields(root) {
  const out = {};
  root.children.forEach((c, pos) => {
    if (c.children.length) out[c.name + pos] = '';
    else out[c.name] = c.text;
  });
  return out;
}

// A plain object view: text children as strings, element children as objects; repeated names
// become arrays.
function toObject(el) {
  if (!el.children.length) return el.text;
  const out = {};
  const repeated = new Set();
  for (const c of el.children) {
    const v = toObject(c);
    if (c.name in out) {
      if (!repeated.has(c.name)) {
        out[c.name] = [out[c.name]];
        repeated.add(c.name);
      }
      out[c.name].push(v);
    } else {
      out[c.name] = v;
    }
  }
  return out;
}

// Builds "<name>...</name>". value: a string or number (escaped text), null/undefined (empty
// element), an object (one child element per key, in key order), or an array (the element
// repeated once per item).
function element(name, value) {
  if (!NAME.test(name) || NAME.exec(name)[0] !== name) throw new Error(`bad element name "${name}"`);
  if (Array.isArray(value)) return value.map((v) => element(name, v)).join('');
  if (value === null || value === undefined) return `<${name}></${name}>`;
  if (typeof value === 'object') {
    return `<${name}>${Object.entries(value).map(([k, v]) => element(k, v)).join('')}</${name}>`;
  }
  return `<${name}>${escapeText(value)}</${name}>`;
}

module.exports = { XmlError, parse, fields, toObject, element, escapeText };
