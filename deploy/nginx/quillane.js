// Signed-address checks of the download service for nginx (njs 0.7 or later).
//
// Addresses have the form /TIMESTAMP/DIGEST/PATH: TIMESTAMP is YYYYMMDDHHMM in the server's
// local time and must lie within five minutes of the server clock; DIGEST is the lower-case hex
// MD5 of KEY + TIMESTAMP + PATH, PATH exactly as sent (blanks as %20). The client signs
// non-ASCII bytes raw while its HTTP library sends them as %XX, so a second digest is tried over
// PATH with those escapes turned back into bytes. A request that passes is looked up as the
// percent-decoded PATH below the tree: version/ID.txt, ID/V.json or ID/V/FILE.
//
// Keys: the file named by $quillane_key_file (first line the current key, an optional second
// line the previous one; read on every request, so replacing the file rotates the keys without
// a reload), else the environment variables QUILLANE_SIGNING_KEY and
// QUILLANE_SIGNING_KEY_PREVIOUS (passed to the workers with nginx's `env` directive).

import crypto from 'crypto';
import fs from 'fs';

const MAX_CLOCK_SKEW = 5 * 60;
const FORBIDDEN = 'forbidden: bad or stale signature\n';
const NOT_FOUND = 'not found\n';

function answer(r, status, text) {
    r.headersOut['Content-Type'] = 'text/plain';
    // A refusal holds only for this stamp and key; a cache must not keep it.
    r.headersOut['Cache-Control'] = 'no-store';
    r.return(status, text);
}

function keys(r) {
    const file = r.variables.quillane_key_file;
    let list = [];
    if (file) {
        try {
            list = fs.readFileSync(file, 'utf8').split('\n');
        } catch (e) {
            r.error('quillane: cannot read the key file ' + file + ': ' + e.message);
            return [];
        }
    } else {
        list = [process.env.QUILLANE_SIGNING_KEY, process.env.QUILLANE_SIGNING_KEY_PREVIOUS];
    }
    return list.slice(0, 2).map((k) => (k || '').trim()).filter((k) => k.length > 0);
}

function hexValue(c) {
    if (c >= 0x30 && c <= 0x39) return c - 0x30;
    if (c >= 0x61 && c <= 0x66) return c - 0x61 + 10;
    if (c >= 0x41 && c <= 0x46) return c - 0x41 + 10;
    return -1;
}

// Every %XX of a byte 0x80-0xFF turned back into the byte; every other escape kept.
function unescapeHighBytes(bytes) {
    const out = [];
    for (let i = 0; i < bytes.length; i++) {
        if (bytes[i] === 0x25 && i + 2 < bytes.length) {
            const hi = hexValue(bytes[i + 1]);
            const lo = hexValue(bytes[i + 2]);
            if (hi >= 8 && lo >= 0) {
                out.push(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out.push(bytes[i]);
    }
    return Buffer.from(out);
}

// Every %XX decoded; null when a '%' is not followed by two hex digits.
function percentDecode(bytes) {
    const out = [];
    for (let i = 0; i < bytes.length; i++) {
        if (bytes[i] !== 0x25) {
            out.push(bytes[i]);
            continue;
        }
        if (i + 2 >= bytes.length) return null;
        const hi = hexValue(bytes[i + 1]);
        const lo = hexValue(bytes[i + 2]);
        if (hi < 0 || lo < 0) return null;
        out.push(hi * 16 + lo);
        i += 2;
    }
    return Buffer.from(out);
}

// Seconds since 1970 of a 12-digit local timestamp; null when it is not one.
function parseTimestamp(text) {
    if (!/^[0-9]{12}$/.test(text)) return null;
    const year = Number(text.slice(0, 4));
    const month = Number(text.slice(4, 6));
    const day = Number(text.slice(6, 8));
    const hour = Number(text.slice(8, 10));
    const minute = Number(text.slice(10, 12));
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return null;
    const t = new Date(year, month - 1, day, hour, minute, 0, 0).getTime();
    return isNaN(t) ? null : Math.floor(t / 1000);
}

function md5Hex(key, stamp, path) {
    return crypto.createHash('md5').update(key).update(stamp).update(path).digest('hex');
}

// Compares two 32-character strings without stopping at the first difference.
function sameDigest(a, b) {
    let diff = a.length ^ b.length;
    for (let i = 0; i < 32; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
    return diff === 0;
}

function signatureMatches(r, stamp, digest, path) {
    const t = parseTimestamp(stamp);
    const now = Math.floor(Date.now() / 1000);
    if (t === null || t > now + MAX_CLOCK_SKEW || t < now - MAX_CLOCK_SKEW) return false;
    const raw = unescapeHighBytes(path);
    const forms = raw.equals(path) ? [path] : [path, raw];
    const list = keys(r);
    let ok = false;
    for (let k = 0; k < list.length; k++) {
        for (let f = 0; f < forms.length; f++) {
            if (sameDigest(md5Hex(list[k], stamp, forms[f]), digest)) ok = true;
        }
    }
    return ok;
}

// Relative segments only: no empty segment, no "." or "..", no NUL or backslash.
function isSafeRelativePath(path) {
    if (path.length === 0 || path[0] === '/') return false;
    if (path.indexOf('\0') >= 0 || path.indexOf('\\') >= 0) return false;
    return path.split('/').every((s) => s.length > 0 && s !== '.' && s !== '..');
}

// "version", "manifest" or "file" for a path of a published tree; null for anything else
// (publish leaves its temporary folders as ID/.NAME).
function packageKind(relative) {
    const slash = relative.indexOf('/');
    if (slash < 0) return null;
    const first = relative.slice(0, slash);
    const rest = relative.slice(slash + 1);
    if (first === 'version') {
        return rest.indexOf('/') < 0 && rest.length > 4 && rest.endsWith('.txt') ? 'version' : null;
    }
    if (!/^[0-9]+$/.test(first) || rest[0] === '.') return null;
    if (rest.indexOf('/') >= 0) return 'file';
    return rest.endsWith('.json') ? 'manifest' : null;
}

function serve(r) {
    if (r.method !== 'GET' && r.method !== 'HEAD') return answer(r, 404, NOT_FOUND);
    let target = r.rawVariables.request_uri;
    const query = target.indexOf('?');
    if (query >= 0) target = target.slice(0, query);
    // "/" TIMESTAMP(12) "/" DIGEST(32) PATH, PATH starting with "/" and at least one more byte.
    if (target.length < 48 || target[0] !== 0x2f || target[13] !== 0x2f || target[46] !== 0x2f) {
        return answer(r, 403, FORBIDDEN);
    }
    const stamp = target.slice(1, 13).toString();
    const digest = target.slice(14, 46).toString();
    const path = target.slice(46);
    if (!/^[0-9a-f]{32}$/.test(digest) || !signatureMatches(r, stamp, digest, path)) {
        return answer(r, 403, FORBIDDEN);
    }
    const decoded = percentDecode(path.slice(1));
    let relative = null;
    if (decoded !== null) {
        relative = decoded.toString();
        // Names that are not UTF-8 cannot be handed to nginx unchanged.
        if (!Buffer.from(relative).equals(decoded)) relative = null;
    }
    const kind = relative !== null && isSafeRelativePath(relative) ? packageKind(relative) : null;
    if (kind === null) return answer(r, 404, NOT_FOUND);
    r.variables.quillane_file = '/' + relative;
    r.internalRedirect('@quillane_' + kind);
}

// Answers {"time": SECONDS_SINCE_1970} like the service's time port.
function time(r) {
    r.headersOut['Content-Type'] = 'application/json';
    r.headersOut['Cache-Control'] = 'no-store';
    r.return(200, '{"time": ' + Math.floor(Date.now() / 1000) + '}\n');
}

export default { serve, time, notFound: (r) => answer(r, 404, NOT_FOUND) };
