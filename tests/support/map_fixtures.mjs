// Test fixtures for the map files, made with the npm packages the project
// pins (geojson-vt and vt-pbf for vector tiles; pmtiles to read back what
// this script writes):
//
//   node map_fixtures.mjs vector OUT_DIR SCHEMA W,S,E,N MINZOOM MAXZOOM
//     Vector tiles of a small square area as OUT_DIR/Z/X/Y.pbf plus
//     OUT_DIR/metadata.json. SCHEMA is `protomaps` (earth, water, roads) or
//     `openmaptiles` (water, landcover, transportation): water fills the west
//     half of the square, the rest is land (wood in OpenMapTiles), and one
//     road crosses it from south to north; OpenMapTiles tiles also carry
//     names (a village, the lake, a peak, the road).
//
//   node map_fixtures.mjs pack TILE_DIR OUT.pmtiles TYPE LEAF_SIZE [W,S,E,N]
//     Packs TILE_DIR/Z/X/Y.* into a PMTiles v3 archive (TYPE mvt, png, jpg or
//     webp; vector tiles gzip-compressed, directories always gzip). Tiles of
//     equal content are stored once, runs of them become run-length entries;
//     with LEAF_SIZE > 0 the entries go into leaf directories of that many.
//     Then reads the archive back with the pmtiles package and writes
//     OUT.pmtiles.expect.json: every tile as that reader sees it (SHA-1 of
//     its bytes), the entry and leaf counts, and tile ids of sample
//     addresses as the package computes them.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { gunzipSync, gzipSync } from 'node:zlib';

const require = createRequire(import.meta.url);
const { default: geojsonvt } = await import('geojson-vt');
const vtpbf = require('vt-pbf');
const pmtiles = await import('pmtiles');

const sha1 = (b) => createHash('sha1').update(b).digest('hex');

function lonToX(lon, z) {
  return Math.floor(((lon + 180) / 360) * 2 ** z);
}
function latToY(lat, z) {
  const r = (lat * Math.PI) / 180;
  return Math.floor(((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * 2 ** z);
}
const clampTile = (v, z) => Math.max(0, Math.min(2 ** z - 1, v));

function square([w, s, e, n]) {
  return [[[w, s], [e, s], [e, n], [w, n], [w, s]]];
}

function layersFor(schema, bbox) {
  const [w, s, e, n] = bbox;
  const mid = (w + e) / 2;
  const west = [w, s, mid, n];
  const road = { type: 'LineString', coordinates: [[mid + (e - mid) / 2, s], [mid + (e - mid) / 2, n]] };
  const fc = (features) => ({ type: 'FeatureCollection', features });
  const f = (geometry, properties = {}) => ({ type: 'Feature', properties, geometry });
  if (schema === 'protomaps') {
    return {
      earth: fc([f({ type: 'Polygon', coordinates: square(bbox) }, { kind: 'earth' })]),
      water: fc([f({ type: 'Polygon', coordinates: square(west) }, { kind: 'lake' })]),
      roads: fc([f(road, { kind: 'major_road', kind_detail: 'primary' })]),
    };
  }
  if (schema === 'openmaptiles') {
    return {
      water: fc([f({ type: 'Polygon', coordinates: square(west) }, { class: 'lake' })]),
      landcover: fc([f({ type: 'Polygon', coordinates: square([mid, s, e, n]) }, { class: 'wood' })]),
      transportation: fc([f(road, { class: 'primary' })]),
      // The names a map prints: a village on the land, the lake's name, a
      // peak at the centre and the road's name.
      place: fc([f({ type: 'Point', coordinates: [mid + (e - mid) * 0.25, s + (n - s) * 0.3] }, { class: 'village', name: 'Testdorf', rank: 10 })]),
      water_name: fc([f({ type: 'Point', coordinates: [(w + mid) / 2, (s + n) / 2] }, { class: 'lake', name: 'Testsee' })]),
      mountain_peak: fc([f({ type: 'Point', coordinates: [mid, (s + n) / 2] }, { class: 'peak', name: 'Testspitze', ele: 1700, rank: 1 })]),
      transportation_name: fc([f(road, { class: 'primary', name: 'Teststraße' })]),
    };
  }
  throw new Error(`unknown schema ${schema}`);
}

function vector(outDir, schema, bboxText, minzoom, maxzoom) {
  const bbox = bboxText.split(',').map(Number);
  const layers = layersFor(schema, bbox);
  const indexes = Object.fromEntries(
    Object.entries(layers).map(([name, data]) => [
      name,
      geojsonvt(data, { maxZoom: maxzoom, indexMaxZoom: maxzoom, buffer: 64, tolerance: 1 }),
    ]),
  );
  let count = 0;
  for (let z = minzoom; z <= maxzoom; z++) {
    const [x0, x1] = [clampTile(lonToX(bbox[0], z), z), clampTile(lonToX(bbox[2], z), z)];
    const [y0, y1] = [clampTile(latToY(bbox[3], z), z), clampTile(latToY(bbox[1], z), z)];
    for (let x = x0; x <= x1; x++) {
      for (let y = y0; y <= y1; y++) {
        const tiles = {};
        for (const [name, index] of Object.entries(indexes)) {
          const t = index.getTile(z, x, y);
          if (t) tiles[name] = t;
        }
        if (Object.keys(tiles).length === 0) continue;
        mkdirSync(join(outDir, `${z}`, `${x}`), { recursive: true });
        writeFileSync(join(outDir, `${z}`, `${x}`, `${y}.pbf`), vtpbf.fromGeojsonVt(tiles, { version: 2 }));
        count++;
      }
    }
  }
  const metadata = {
    name: `fixture ${schema}`,
    format: 'pbf',
    minzoom,
    maxzoom,
    bounds: bbox,
    vector_layers: Object.keys(layers).map((id) => ({ id, fields: {} })),
  };
  writeFileSync(join(outDir, 'metadata.json'), JSON.stringify(metadata));
  console.log(`${count} tiles`);
}

// --- PMTiles writer -------------------------------------------------------

function varints(values) {
  const out = [];
  for (let v of values) {
    v = BigInt(v);
    while (v >= 0x80n) {
      out.push(Number((v & 0x7fn) | 0x80n));
      v >>= 7n;
    }
    out.push(Number(v));
  }
  return Buffer.from(out);
}

function serializeDirectory(entries) {
  const parts = [varints([entries.length])];
  let last = 0;
  parts.push(varints(entries.map((e) => { const d = e.tileId - last; last = e.tileId; return d; })));
  parts.push(varints(entries.map((e) => e.runLength)));
  parts.push(varints(entries.map((e) => e.length)));
  parts.push(
    varints(
      entries.map((e, i) => (i > 0 && e.offset === entries[i - 1].offset + entries[i - 1].length ? 0 : e.offset + 1)),
    ),
  );
  return gzipSync(Buffer.concat(parts));
}

const TYPES = { mvt: 1, png: 2, jpg: 3, webp: 4 };

function readTiles(dir) {
  const tiles = [];
  for (const z of readdirSync(dir).filter((d) => /^\d+$/.test(d))) {
    for (const x of readdirSync(join(dir, z)).filter((d) => /^\d+$/.test(d))) {
      for (const file of readdirSync(join(dir, z, x))) {
        const y = Number(file.split('.')[0]);
        tiles.push({ z: Number(z), x: Number(x), y, data: readFileSync(join(dir, z, x, file)) });
      }
    }
  }
  return tiles;
}

function pack(tileDir, out, type, leafSize, bboxText) {
  const tiles = readTiles(tileDir)
    .map((t) => ({ ...t, tileId: pmtiles.zxyToTileId(t.z, t.x, t.y) }))
    .sort((a, b) => a.tileId - b.tileId);
  if (tiles.length === 0) throw new Error('no tiles');
  const gzipTiles = type === 'mvt';
  const blobs = [];
  const offsetOf = new Map();
  let dataLength = 0;
  const entries = [];
  for (const t of tiles) {
    const stored = gzipTiles ? gzipSync(t.data) : t.data;
    const key = sha1(t.data);
    if (!offsetOf.has(key)) {
      offsetOf.set(key, { offset: dataLength, length: stored.length });
      blobs.push(stored);
      dataLength += stored.length;
    }
    const { offset, length } = offsetOf.get(key);
    const prev = entries[entries.length - 1];
    if (prev && prev.offset === offset && prev.tileId + prev.runLength === t.tileId) prev.runLength++;
    else entries.push({ tileId: t.tileId, offset, length, runLength: 1 });
  }

  let root;
  let leaves = Buffer.alloc(0);
  let leafCount = 0;
  if (leafSize > 0 && entries.length > leafSize) {
    const rootEntries = [];
    const leafParts = [];
    let leafOffset = 0;
    for (let i = 0; i < entries.length; i += leafSize) {
      const chunk = entries.slice(i, i + leafSize);
      const bytes = serializeDirectory(chunk);
      rootEntries.push({ tileId: chunk[0].tileId, offset: leafOffset, length: bytes.length, runLength: 0 });
      leafParts.push(bytes);
      leafOffset += bytes.length;
      leafCount++;
    }
    root = serializeDirectory(rootEntries);
    leaves = Buffer.concat(leafParts);
  } else {
    root = serializeDirectory(entries);
  }

  const zooms = tiles.map((t) => t.z);
  const bbox = bboxText ? bboxText.split(',').map(Number) : [-180, -85, 180, 85];
  let metadata = { name: 'fixture' };
  try {
    metadata = JSON.parse(readFileSync(join(tileDir, 'metadata.json'), 'utf8'));
  } catch {}
  const meta = gzipSync(Buffer.from(JSON.stringify(metadata)));

  const header = Buffer.alloc(127);
  header.write('PMTiles', 0, 'ascii');
  header.writeUInt8(3, 7);
  const rootOffset = 127;
  const metaOffset = rootOffset + root.length;
  const leafOffset = metaOffset + meta.length;
  const dataOffset = leafOffset + leaves.length;
  const u64 = (v, at) => header.writeBigUInt64LE(BigInt(v), at);
  u64(rootOffset, 8);
  u64(root.length, 16);
  u64(metaOffset, 24);
  u64(meta.length, 32);
  u64(leafOffset, 40);
  u64(leaves.length, 48);
  u64(dataOffset, 56);
  u64(dataLength, 64);
  u64(tiles.length, 72);
  u64(entries.length, 80);
  u64(blobs.length, 88);
  header.writeUInt8(1, 96);
  header.writeUInt8(2, 97);
  header.writeUInt8(gzipTiles ? 2 : 1, 98);
  header.writeUInt8(TYPES[type], 99);
  header.writeUInt8(Math.min(...zooms), 100);
  header.writeUInt8(Math.max(...zooms), 101);
  const e7 = (v) => Math.round(v * 1e7);
  header.writeInt32LE(e7(bbox[0]), 102);
  header.writeInt32LE(e7(bbox[1]), 106);
  header.writeInt32LE(e7(bbox[2]), 110);
  header.writeInt32LE(e7(bbox[3]), 114);
  header.writeUInt8(Math.min(...zooms), 118);
  header.writeInt32LE(e7((bbox[0] + bbox[2]) / 2), 119);
  header.writeInt32LE(e7((bbox[1] + bbox[3]) / 2), 123);
  const file = Buffer.concat([header, root, meta, leaves, ...blobs]);
  writeFileSync(out, file);
  return { tiles, entries, leafCount, file };
}

// Reads the archive back through the pmtiles package: what a second,
// independent reader makes of the file is what ours must make of it.
class BufferSource {
  constructor(buf) {
    this.buf = buf;
  }
  getKey() {
    return 'fixture';
  }
  async getBytes(offset, length) {
    const slice = this.buf.subarray(offset, offset + length);
    return { data: slice.buffer.slice(slice.byteOffset, slice.byteOffset + slice.byteLength) };
  }
}

async function verify(out, packed, type) {
  const archive = new pmtiles.PMTiles(new BufferSource(packed.file));
  const header = await archive.getHeader();
  const expect = {
    header: {
      minZoom: header.minZoom,
      maxZoom: header.maxZoom,
      tileType: header.tileType,
      tileCompression: header.tileCompression,
      minLon: header.minLon,
      minLat: header.minLat,
      maxLon: header.maxLon,
      maxLat: header.maxLat,
    },
    entries: packed.entries.length,
    runs: packed.entries.filter((e) => e.runLength > 1).length,
    leaves: packed.leafCount,
    tiles: [],
    missing: [],
    tileids: [],
  };
  for (const t of packed.tiles) {
    const got = await archive.getZxy(t.z, t.x, t.y);
    if (!got) throw new Error(`pmtiles cannot read back ${t.z}/${t.x}/${t.y}`);
    let bytes = Buffer.from(got.data);
    // The package hands tiles over as stored; our reader unpacks them.
    if (type === 'mvt' && bytes[0] === 0x1f && bytes[1] === 0x8b) bytes = gunzipSync(bytes);
    if (sha1(bytes) !== sha1(t.data)) throw new Error(`tile ${t.z}/${t.x}/${t.y} differs after reading back`);
    expect.tiles.push({ z: t.z, x: t.x, y: t.y, sha1: sha1(bytes), bytes: bytes.length });
  }
  // Addresses next to the stored ones that the archive does not hold.
  const have = new Set(packed.tiles.map((t) => `${t.z}/${t.x}/${t.y}`));
  for (const t of packed.tiles.slice(0, 50)) {
    for (const [dx, dy] of [[1, 0], [0, 1], [-1, 0]]) {
      const [x, y] = [t.x + dx, t.y + dy];
      if (x < 0 || y < 0 || x >= 2 ** t.z || y >= 2 ** t.z || have.has(`${t.z}/${x}/${y}`)) continue;
      if (!(await archive.getZxy(t.z, x, y))) expect.missing.push({ z: t.z, x, y });
    }
  }
  for (const [z, x, y] of [[0, 0, 0], [1, 0, 0], [1, 0, 1], [1, 1, 1], [1, 1, 0], [2, 3, 1], [8, 133, 90],
                           [12, 3423, 1763], [14, 8567, 5737], [20, 549000, 358000], [26, 67108863, 0]]) {
    expect.tileids.push({ z, x, y, id: String(pmtiles.zxyToTileId(z, x, y)) });
  }
  writeFileSync(`${out}.expect.json`, JSON.stringify(expect));
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === 'vector') {
  const [outDir, schema, bbox, minzoom, maxzoom] = args;
  vector(outDir, schema, bbox, Number(minzoom), Number(maxzoom));
} else if (cmd === 'pack') {
  const [tileDir, out, type, leafSize, bbox] = args;
  const packed = pack(tileDir, out, type, Number(leafSize), bbox);
  await verify(out, packed, type);
  console.log(`${packed.tiles.length} tiles, ${packed.entries.length} entries, ${packed.leafCount} leaves`);
} else {
  console.error('usage: map_fixtures.mjs vector|pack ...');
  process.exit(2);
}
