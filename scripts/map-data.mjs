// Builds the map data the offline style embeds, from pinned npm packages:
//   resources/map/world-50m.geojson      Natural Earth 1:50m land and country
//                                        borders (world-atlas TopoJSON)
//   resources/map/protomaps-layers.json  the Protomaps basemap layers
//                                        (@protomaps/basemaps) without labels,
//                                        tinted with the offline style's colours
// Run by the build (CMake) whenever an input is newer than an output.
// usage: node scripts/map-data.mjs [OUT_DIR]
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const topojson = require('topojson-client');
const basemaps = require('@protomaps/basemaps');

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const outDir = process.argv[2] || join(root, 'resources', 'map');
mkdirSync(outDir, { recursive: true });

// Writes through a temporary file so a build that stops halfway never
// leaves half a file that looks up to date.
function writeAtomic(path, text) {
  const tmp = `${path}.tmp-${process.pid}`;
  writeFileSync(tmp, text);
  renameSync(tmp, path);
}

// 1:50m data is accurate to a few hundred metres at best; three decimals
// (about 100 m) keep all of it and halve the size.
const round = (v) => Math.round(v * 1000) / 1000;

function roundLine(coords) {
  const out = [];
  for (const [x, y] of coords) {
    const p = [round(x), round(y)];
    const last = out[out.length - 1];
    if (!last || last[0] !== p[0] || last[1] !== p[1]) out.push(p);
  }
  return out;
}

// A ring that crosses the antimeridian (Chukotka, Wrangel Island) jumps from
// 180 to -180 and back; drawn flat, the two jumps enclose a band of false
// land round the whole world and tear the tiles cut from it at low zoom.
// The part beyond the jump continues past 180 instead, as the map library
// draws it.
function unwrapRing(ring) {
  const out = [];
  let shift = 0;
  for (let i = 0; i < ring.length; i++) {
    const [x, y] = ring[i];
    // Antarctica's ring runs along the edge of the map at the pole: that
    // edge is meant.
    if (i > 0 && Math.abs(y) < 85) {
      const dx = x + shift - out[i - 1][0];
      if (dx < -180) shift += 360;
      else if (dx > 180) shift -= 360;
    }
    out.push([x + shift, y]);
  }
  return out;
}

function roundRing(ring) {
  return roundLine(unwrapRing(ring));
}

function roundGeometry(g) {
  switch (g.type) {
    case 'Polygon':
      return { type: g.type, coordinates: g.coordinates.map(roundRing).filter((r) => r.length >= 4) };
    case 'MultiPolygon':
      return {
        type: g.type,
        coordinates: g.coordinates
          .map((poly) => poly.map(roundRing).filter((r) => r.length >= 4))
          .filter((poly) => poly.length > 0),
      };
    case 'LineString':
      return { type: g.type, coordinates: roundLine(g.coordinates) };
    case 'MultiLineString':
      return { type: g.type, coordinates: g.coordinates.map(roundLine).filter((l) => l.length >= 2) };
    default:
      throw new Error(`unexpected geometry ${g.type}`);
  }
}

// --- world map -----------------------------------------------------------
const topology = JSON.parse(readFileSync(require.resolve('world-atlas/countries-50m.json'), 'utf8'));
const land = topojson.feature(topology, topology.objects.land);
// Arcs shared by two countries are borders; the others are coasts.
const borders = topojson.mesh(topology, topology.objects.countries, (a, b) => a !== b);
const landFeatures = (land.type === 'FeatureCollection' ? land.features : [land]).map((f) => ({
  type: 'Feature',
  properties: { kind: 'land' },
  geometry: roundGeometry(f.geometry),
}));
const world = {
  type: 'FeatureCollection',
  features: [...landFeatures, { type: 'Feature', properties: { kind: 'border' }, geometry: roundGeometry(borders) }],
};
writeAtomic(join(outDir, 'world-50m.geojson'), JSON.stringify(world));

// --- Protomaps layers ----------------------------------------------------
// Land, water and borders take the offline style's colours, so a user's map
// continues the world map seamlessly at its edges.
const style = JSON.parse(readFileSync(join(root, 'resources', 'map', 'offline-style.json'), 'utf8'));
const paintOf = (id, prop) => style.layers.find((l) => l.id === id).paint[prop];
const flavor = {
  ...basemaps.namedFlavor('light'),
  earth: paintOf('world-land', 'fill-color'),
  water: paintOf('background', 'background-color'),
  boundaries: paintOf('world-admin-boundary', 'line-color'),
};
// No labels: they need glyphs, which the page must not fetch. The
// background goes too: the world map shows outside the user's area.
const layers = basemaps
  .layers('usermap', flavor)
  .filter((l) => l.type !== 'background' && l.type !== 'symbol');
writeAtomic(join(outDir, 'protomaps-layers.json'), JSON.stringify(layers, null, 1));
