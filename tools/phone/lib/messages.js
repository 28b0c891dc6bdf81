'use strict';
// Messages a peer app sends to a node: relay messages (carried by the gateway) and control
// messages on the "signalling" data channel, plus the file header and slicing of an upload.
const crypto = require('node:crypto');

const SLICE_SIZE = 262144;

function guid() {
  return crypto.randomUUID().toUpperCase();
}

function withOptional(obj, extra) {
  for (const [k, v] of Object.entries(extra)) if (v !== undefined && v !== null && v !== '') obj[k] = v;
  return obj;
}

// --- relay messages --------------------------------------------------------------------------

function initPeerConnectionOffer({ collectionId, gid, spOfferKey, toUdid }) {
  return withOptional({ req_id: guid(), session: 'init_peer_connection', type: 'offer', collection_id: collectionId },
    { gid, sp_offer_key: spOfferKey, to_udid: toUdid });
}

function peerConnectionOffer({ collectionId, gid, sdp, toUdid }) {
  return withOptional({ req_id: guid(), session: 'peer_connection', type: 'offer', collection_id: collectionId,
    data: { type: 'offer', sdp } }, { gid, to_udid: toUdid });
}

function peerCandidate({ candidate, mid, toUdid }) {
  const c = { candidate: String(candidate).replace(/^a=/, '') };
  if (mid !== undefined) {
    c.sdpMLineIndex = 0;
    c.sdpMid = mid;
  }
  return withOptional({ req_id: guid(), session: 'peer_connection', type: 'candidate', candidate: c }, { to_udid: toUdid });
}

function homeServerInfoOffer({ toUdid } = {}) {
  return withOptional({ req_id: guid(), session: 'homeserver_info', type: 'offer' }, { to_udid: toUdid });
}

// --- control messages on the signalling channel ------------------------------------------------

function signal(msg) {
  return { type: 'signal', msg };
}

function base(session, type, collectionId, gid) {
  return withOptional({ req_id: guid(), session, type, collection_id: collectionId }, { gid });
}

// Fetch: ask for a file. md5 (the copy the phone holds) may be answered "nochange"; download "true"
// marks a download (checked against the download balance); isStreaming as the app sends it.
function fileOffer({ collectionId, gid, fileId, fileName, md5, download, isStreaming }) {
  const query = withOptional({ file_id: fileId }, { file_name: fileName, md5, download: download ? 'true' : undefined,
    is_streaming: isStreaming ? 'true' : undefined });
  return { ...base('file', 'offer', collectionId, gid), query };
}

// Confirms an accepted fetch; the node then opens the file's channel and sends.
function fileAcceptAck({ collectionId, gid, fileId, useSignallingChannel }) {
  const m = { ...base('file', 'answer', collectionId, gid), response: 'accept-ack', response_details: { file_id: fileId } };
  if (useSignallingChannel) m.useSignallingChannelForMedia = 'true';
  return m;
}

// Upload: asks the node to take a file into the collection.
function uploadRequest({ collectionId, gid, fileId, fileName }) {
  return { ...base('file', 'offer', collectionId, gid), query: { file_id: fileId, file_name: fileName, uploading: 'true' } };
}

function fileClose({ collectionId, fileId }) {
  return withOptional({ req_id: guid(), session: 'file', type: 'close', file_id: fileId }, { collection_id: collectionId });
}

function thumbnailsOffer({ collectionId, gid, folderId }) {
  return { req_id: guid(), session: 'thumbnails', type: 'offer', collection_id: collectionId, gid: gid || '', query: { file_id: folderId } };
}

function thumbnailsAcceptAck({ collectionId, gid, folderId }) {
  return { req_id: guid(), session: 'thumbnails', type: 'answer', collection_id: collectionId, gid: gid || '',
    response: 'accept-ack', response_details: { file_id: folderId } };
}

// A byte range (inclusive) of a media file; numbers travel as decimal texts.
function streamRequest({ collectionId, gid, fileId, seqno, startByte, endByte, isFirstReq }) {
  return { req_id: guid(), session: 'mediastream', type: 'request', collection_id: collectionId, gid: gid || '', file_id: fileId,
    seqno: String(seqno), start_byte: String(startByte), end_byte: String(endByte), is_first_req: isFirstReq ? '1' : '0' };
}

function streamClose({ collectionId, gid, fileId }) {
  return { req_id: guid(), session: 'mediastream', type: 'close', collection_id: collectionId, gid: gid || '', file_id: fileId };
}

function syncMetadataOffer({ collectionId, gid, md5 }) {
  return { req_id: guid(), session: 'syncmetadata', type: 'offer', collection_id: collectionId, gid: gid || '', query: { md5: md5 || '' } };
}

// --- file data -------------------------------------------------------------------------------

// Slices of a transfer of `size` bytes starting at `startByte`: 262144 bytes each when the size
// reaches one slice, else one slice of the whole.
function slicePlan(size, startByte = 0) {
  const sliceSize = size >= SLICE_SIZE ? SLICE_SIZE : size;
  const chunks = size >= SLICE_SIZE ? Math.ceil((size - startByte) / SLICE_SIZE) : 1;
  return { sliceSize, chunks };
}

// The header sent before the first slice of an upload.
function fileHeader({ fileId, fileName, mimeType, size, collectionId }) {
  const { chunks } = slicePlan(size);
  return { id: guid(), fileId, mimetype: mimeType || '', isStreaming: false, first: true, startByte: 0, seqno: 0,
    filename: fileName, filesize: size, streamFileSize: 0, collectionId, chunks, type: 'file', last: chunks === 1 };
}

// Parses what arrives on a data channel: a Buffer is a slice; text is a header or a signal.
function classify(data) {
  if (typeof data !== 'string') return { kind: 'data', bytes: Buffer.from(data) };
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return { kind: 'junk', text: data };
  }
  if (m && m.type === 'file') return { kind: 'header', header: m };
  if (m && m.type === 'signal' && m.msg && typeof m.msg === 'object') return { kind: 'signal', msg: m.msg };
  return { kind: 'junk', text: data };
}

// Reads "response_details": an object, or JSON text of one (either form may arrive).
function details(msg) {
  const d = msg && msg.response_details;
  if (d && typeof d === 'object') return d;
  if (typeof d === 'string' && d) {
    try {
      return JSON.parse(d);
    } catch {
      return {};
    }
  }
  return {};
}

// A data-channel offer as a phone's stack writes it, whose candidates never come: a made-up
// device's, for the tests and benchmarks of a node under hostile peers. i varies its ufrag and
// fingerprint.
function ghostSdp(i) {
  const fingerprint = Array.from({ length: 32 }, (_, k) => ((k * 7 + i) % 256).toString(16).padStart(2, '0').toUpperCase()).join(':');
  return ['v=0', `o=- ${1000 + i} 0 IN IP4 127.0.0.1`, 's=-', 't=0 0', 'a=group:BUNDLE 0', 'a=msid-semantic:WMS *',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0', 'a=mid:0', 'a=sendrecv', 'a=sctp-port:5000',
    'a=max-message-size:262144', 'a=setup:actpass', `a=ice-ufrag:gh${i}x`, 'a=ice-pwd:0123456789abcdefghijklmn',
    'a=ice-options:trickle', `a=fingerprint:sha-256 ${fingerprint}`, ''].join('\r\n');
}

module.exports = {
  SLICE_SIZE, guid, initPeerConnectionOffer, peerConnectionOffer, peerCandidate, homeServerInfoOffer, signal,
  fileOffer, fileAcceptAck, uploadRequest, fileClose, thumbnailsOffer, thumbnailsAcceptAck, streamRequest, streamClose,
  syncMetadataOffer, slicePlan, fileHeader, classify, details, ghostSdp,
};
