'use strict';
// The gateway's world: accounts with their nodes, phones, contacts, collections, groups, direct
// permissions and limits, read from a JSON scenario file and checked before the gateway starts.
const fs = require('node:fs');
const { md5Hex } = require('./cipher');

const DEFAULT_LIMITS = {
  upload_limit: '10240', download_limit: '10240', used_upload_limit: '0', used_download_limit: '0',
  alpha_user: '0', access_history_days: '30',
};
const DEFAULT_TIME = '2026-01-01 00:00:00';

class ScenarioError extends Error {}

function str(v, what, { optional = false, fallback = '' } = {}) {
  if (v === undefined || v === null) {
    if (optional) return fallback;
    throw new ScenarioError(`${what} is missing`);
  }
  if (typeof v !== 'string' && typeof v !== 'number') throw new ScenarioError(`${what} must be a string`);
  return String(v);
}

function list(v, what) {
  if (v === undefined || v === null) return [];
  if (!Array.isArray(v)) throw new ScenarioError(`${what} must be an array`);
  return v;
}

function identityOf(ccode, mobile) {
  return `+${ccode}${mobile}`;
}

// Root file id of a collection as the hosting node computes it: MD5 of the owner identity and the
// folder path.
function collectionFileId(ownerIdentity, folderPath) {
  return md5Hex(ownerIdentity + folderPath);
}

function normalise(raw) {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) throw new ScenarioError('the scenario must be a JSON object');
  const out = {
    accounts: [],
    users: new Map(), // identity -> { ccode, mobile, display_name }
    turn: null,
    keepalive_ms: raw.keepalive_ms === undefined ? 30000 : Number(raw.keepalive_ms),
    base_url: str(raw.base_url, 'base_url', { optional: true, fallback: 'https://gateway.invalid/' }),
    base_rest_url: str(raw.base_rest_url, 'base_rest_url', { optional: true, fallback: 'https://gateway.invalid/rest/' }),
    gwip: str(raw.gwip, 'gwip', { optional: true, fallback: '' }),
    gwport: str(raw.gwport, 'gwport', { optional: true, fallback: '' }),
  };
  if (!Number.isFinite(out.keepalive_ms) || out.keepalive_ms < 10) throw new ScenarioError('keepalive_ms must be a number of milliseconds (>= 10)');
  if (raw.turn !== undefined && raw.turn !== null) {
    const t = raw.turn;
    out.turn = {
      ip: str(t.ip, 'turn.ip'), udpport: str(t.udpport, 'turn.udpport'), tcpport: str(t.tcpport, 'turn.tcpport', { optional: true, fallback: String(t.udpport) }),
      username: str(t.username, 'turn.username', { optional: true }), password: str(t.password, 'turn.password', { optional: true }),
      domain: str(t.domain, 'turn.domain', { optional: true }),
    };
  }
  const udids = new Set();
  const claimUdid = (udid, what) => {
    if (!udid) throw new ScenarioError(`${what}: udid is empty`);
    if (udids.has(udid)) throw new ScenarioError(`${what}: udid ${udid} is used twice`);
    udids.add(udid);
  };

  list(raw.accounts, 'accounts').forEach((a, ai) => {
    const where = `accounts[${ai}]`;
    const acc = {
      ccode: str(a.ccode, `${where}.ccode`), mobile: str(a.mobile, `${where}.mobile`),
      display_name: str(a.display_name, `${where}.display_name`, { optional: true, fallback: 'Quillmere user' }),
      email: str(a.email, `${where}.email`, { optional: true }),
      unknown_nodes: str(a.unknown_nodes, `${where}.unknown_nodes`, { optional: true, fallback: 'pending' }),
      nodes: [], phones: [], contacts: [], collections: [], groups: [], permissions: [],
      limits: { ...DEFAULT_LIMITS },
      usage_reports: [], created: [], updates: [],
    };
    if (!/^[0-9]+$/.test(acc.ccode) || !/^[0-9]+$/.test(acc.mobile)) throw new ScenarioError(`${where}: ccode and mobile must be digits`);
    if (!['pending', 'registered', 'refuse'].includes(acc.unknown_nodes)) throw new ScenarioError(`${where}.unknown_nodes must be pending, registered or refuse`);
    acc.identity = identityOf(acc.ccode, acc.mobile);
    if (out.users.has(acc.identity)) throw new ScenarioError(`${where}: account ${acc.identity} is listed twice`);
    out.users.set(acc.identity, { ccode: acc.ccode, mobile: acc.mobile, display_name: acc.display_name, account: acc });
    for (const [k, v] of Object.entries(a.limits || {})) {
      if (!(k in DEFAULT_LIMITS)) throw new ScenarioError(`${where}.limits: unknown key ${k}`);
      acc.limits[k] = str(v, `${where}.limits.${k}`);
    }
    list(a.nodes, `${where}.nodes`).forEach((n, i) => {
      const udid = str(n.udid, `${where}.nodes[${i}].udid`);
      claimUdid(udid, `${where}.nodes[${i}]`);
      const status = str(n.status, `${where}.nodes[${i}].status`, { optional: true, fallback: 'registered' });
      if (!['registered', 'pending'].includes(status)) throw new ScenarioError(`${where}.nodes[${i}].status must be registered or pending`);
      acc.nodes.push({ udid, name: str(n.name, 'name', { optional: true, fallback: 'Home server' }), status,
        dnd: str(n.dnd, 'dnd', { optional: true, fallback: 'off' }), platform: str(n.platform, 'platform', { optional: true, fallback: 'linux' }) });
    });
    list(a.phones, `${where}.phones`).forEach((p, i) => {
      const udid = str(p.udid, `${where}.phones[${i}].udid`);
      claimUdid(udid, `${where}.phones[${i}]`);
      acc.phones.push({ udid, name: str(p.name, 'name', { optional: true, fallback: 'Phone' }), authcode: str(p.authcode, 'authcode', { optional: true }) });
    });
    acc.rawContacts = list(a.contacts, `${where}.contacts`);
    acc.rawCollections = list(a.collections, `${where}.collections`);
    acc.rawGroups = list(a.groups, `${where}.groups`);
    acc.rawPermissions = list(a.permissions, `${where}.permissions`);
    out.accounts.push(acc);
  });

  // Contacts may be other accounts (by identity) or people described inline.
  for (const acc of out.accounts) {
    acc.rawContacts.forEach((c, i) => {
      const where = `${acc.identity}.contacts[${i}]`;
      if (typeof c === 'string') {
        if (!out.users.has(c)) throw new ScenarioError(`${where}: ${c} is not an account; describe it as {ccode, mobile, display_name}`);
        acc.contacts.push(c);
      } else {
        const ccode = str(c.ccode, `${where}.ccode`);
        const mobile = str(c.mobile, `${where}.mobile`);
        const id = identityOf(ccode, mobile);
        if (!out.users.has(id)) out.users.set(id, { ccode, mobile, display_name: str(c.display_name, 'display_name', { optional: true, fallback: id }) });
        acc.contacts.push(id);
      }
    });
  }
  const knownUser = (id, where) => {
    if (!out.users.has(id)) throw new ScenarioError(`${where}: unknown user ${id} (list it as an account or a contact)`);
    return id;
  };
  const collectionIds = new Set();
  for (const acc of out.accounts) {
    acc.rawCollections.forEach((c, i) => {
      const where = `${acc.identity}.collections[${i}]`;
      const id = str(c.id, `${where}.id`);
      if (collectionIds.has(id)) throw new ScenarioError(`${where}: collection id ${id} is used twice`);
      collectionIds.add(id);
      const folder = str(c.path, `${where}.path`);
      const host = str(c.host_udid, `${where}.host_udid`, { optional: true, fallback: acc.nodes[0] ? acc.nodes[0].udid : '' });
      acc.collections.push({ id, name: str(c.name, `${where}.name`, { optional: true, fallback: id }), path: folder,
        file_id: str(c.file_id, `${where}.file_id`, { optional: true, fallback: collectionFileId(acc.identity, folder) }),
        host_udid: host, created_at: str(c.created_at, 'created_at', { optional: true, fallback: DEFAULT_TIME }) });
    });
    acc.rawGroups.forEach((g, i) => {
      const where = `${acc.identity}.groups[${i}]`;
      const group = { id: str(g.id, `${where}.id`), name: str(g.name, `${where}.name`, { optional: true, fallback: String(g.id) }),
        created_at: str(g.created_at, 'created_at', { optional: true, fallback: DEFAULT_TIME }),
        disabled: str(g.disabled, 'disabled', { optional: true, fallback: '0' }), members: [] };
      list(g.members, `${where}.members`).forEach((m, j) => {
        const mm = typeof m === 'string' ? { user: m } : m;
        group.members.push({ user: knownUser(str(mm.user, `${where}.members[${j}].user`), `${where}.members[${j}]`),
          role: str(mm.role, 'role', { optional: true, fallback: '1' }), mute: str(mm.mute, 'mute', { optional: true, fallback: '0' }),
          joined_at: str(mm.joined_at, 'joined_at', { optional: true, fallback: DEFAULT_TIME }) });
      });
      acc.groups.push(group);
    });
    acc.rawPermissions.forEach((p, i) => {
      const where = `${acc.identity}.permissions[${i}]`;
      const cid = str(p.collection, `${where}.collection`);
      if (!acc.collections.some((c) => c.id === cid)) throw new ScenarioError(`${where}: ${cid} is not a collection of this account`);
      const perm = { collection: cid, permission: str(p.permission, 'permission', { optional: true, fallback: '1' }),
        role: str(p.role, 'role', { optional: true, fallback: '1' }), updated: str(p.updated, 'updated', { optional: true, fallback: DEFAULT_TIME }) };
      if (p.user !== undefined) perm.user = knownUser(str(p.user, `${where}.user`), where);
      else if (p.group !== undefined) {
        perm.group = str(p.group, `${where}.group`);
        if (!acc.groups.some((g) => g.id === perm.group)) throw new ScenarioError(`${where}: ${perm.group} is not a group of this account`);
      } else throw new ScenarioError(`${where}: give "user" or "group"`);
      acc.permissions.push(perm);
    });
    delete acc.rawContacts; delete acc.rawCollections; delete acc.rawGroups; delete acc.rawPermissions;
  }
  return out;
}

function load(file) {
  let raw;
  try {
    raw = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    throw new ScenarioError(`cannot read scenario ${file}: ${e.message}`);
  }
  return normalise(raw);
}

// Helpers over a normalised scenario.
function findAccount(sc, ccode, mobile) {
  return sc.accounts.find((a) => a.ccode === ccode && a.mobile === mobile) || null;
}

function accountByIdentity(sc, identity) {
  return sc.accounts.find((a) => a.identity === identity) || null;
}

// Is user a member of one of acc's groups that the collection is shared with, or directly permitted?
function isPermitted(acc, collectionId, user) {
  return acc.permissions.some((p) => p.collection === collectionId && (p.user === user
    || (p.group && acc.groups.some((g) => g.id === p.group && g.members.some((m) => m.user === user)))));
}

// Collections an account sees: its own, then those of other accounts shared with it.
function visibleCollections(sc, acc) {
  const out = acc.collections.map((c) => ({ owner: acc, c }));
  for (const other of sc.accounts) {
    if (other === acc) continue;
    for (const c of other.collections) if (isPermitted(other, c.id, acc.identity)) out.push({ owner: other, c });
  }
  return out;
}

module.exports = { ScenarioError, normalise, load, identityOf, collectionFileId, findAccount, accountByIdentity, isPermitted, visibleCollections, DEFAULT_TIME };
