// Waypoint signs on the route map: their look and their timing. Shared by the
// rendered video page and the interface's preview, so both show a sign alike.
//   __ltSignMeta(sign, durationSeconds) -> {a_show, a_hide, fade, entry}
//   __ltDrawSign(sign) -> {data: ImageData, dpr}
//   __ltSignFrame(map, layerId, sourceId, metas, markerAnchor)
// Times are seconds of the animation; a sign's track anchor (0..1) is where
// the marker reaches it, so one second is 1 / durationSeconds of anchor.
(function () {
  'use strict';

  var DPR = 2;
  var FONTS = {
    system: '-apple-system, system-ui, Arial, sans-serif',
    serif: 'Georgia, "Times New Roman", serif',
    mono: 'Menlo, Consolas, monospace'
  };

  function num(v, d) {
    v = Number(v);
    return isFinite(v) ? v : d;
  }

  function luminance(hex) {
    var m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(hex || ''));
    if (!m) return 0;
    var h = m[1].length === 3 ? m[1].replace(/(.)/g, '$1$1') : m[1];
    var r = parseInt(h.slice(0, 2), 16), g = parseInt(h.slice(2, 4), 16), b = parseInt(h.slice(4, 6), 16);
    return (0.299 * r + 0.587 * g + 0.114 * b) / 255;
  }

  function colorOr(value, fallback) {
    return /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(String(value || '')) ? value : fallback;
  }

  window.__ltSignMeta = function (sign, durationSeconds) {
    var dur = Math.max(1, num(durationSeconds, 1));
    var anchor = num(sign.track_anchor, 0);
    var before = Math.max(0, num(sign.before, 0));
    var after = Math.max(0, num(sign.after, 0));
    var always = sign.alwaysVisible === true;
    return {
      a_show: always ? -1e9 : anchor - before / dur,
      // Without an end time a sign stays, like a photo pin.
      a_hide: always || after <= 0 ? 1e9 : anchor + after / dur,
      fade: 0.4 / dur,
      entry: String(sign.entry || 'none')
    };
  };

  function roundedRect(g, x, y, w, h, r) {
    r = Math.max(0, Math.min(r, w / 2, h / 2));
    g.beginPath();
    g.moveTo(x + r, y);
    g.arcTo(x + w, y, x + w, y + h, r);
    g.arcTo(x + w, y + h, x, y + h, r);
    g.arcTo(x, y + h, x, y, r);
    g.arcTo(x, y, x + w, y, r);
    g.closePath();
  }

  window.__ltDrawSign = function (sign) {
    var size = Math.max(8, num(sign.size, 40));
    var fontPx = Math.round(size * 0.5);
    var pad = Math.max(0, num(sign.padding, 7));
    var radius = Math.max(0, num(sign.radius, 9));
    var border = Math.max(0, num(sign.borderWidth, 0));
    var color = colorOr(sign.color, '#ff6b35');
    var bg = sign.bg === 'auto' || !sign.bg ? color : colorOr(sign.bg, color);
    var fg = sign.textColor === 'auto' || !sign.textColor
      ? (luminance(bg) > 0.6 ? '#111111' : '#ffffff') : colorOr(sign.textColor, '#ffffff');
    var family = FONTS[sign.font] || FONTS.system;
    var font = (sign.italic ? 'italic ' : '') + Math.round(num(sign.weight, 700)) + ' ' + fontPx + 'px ' + family;
    var text = String(sign.text || '');
    var lines = text ? text.split('\n') : [];
    var image = sign.image || null;
    var imgW = image ? Math.max(8, num(sign.imageSize, 60)) : 0;
    var imgH = image ? imgW * (image.naturalHeight || image.height || 1) / (image.naturalWidth || image.width || 1) : 0;
    var pointer = sign.style === 'label' ? 0 : Math.round(size * 0.25);

    var probe = document.createElement('canvas').getContext('2d');
    probe.font = font;
    var textW = 0;
    lines.forEach(function (l) { textW = Math.max(textW, probe.measureText(l).width); });
    var lineH = Math.round(fontPx * 1.25);
    var boxW = Math.ceil(Math.max(textW, imgW) + 2 * pad + 2 * border);
    var boxH = Math.ceil(lines.length * lineH + imgH + (image && lines.length ? pad / 2 : 0) + 2 * pad + 2 * border);
    var shadowBlur = sign.shadow ? Math.max(0, num(sign.shadowBlur, 8)) : 0;
    var margin = Math.ceil(shadowBlur + 2);
    var w = boxW + 2 * margin, h = boxH + pointer + 2 * margin;

    var canvas = document.createElement('canvas');
    canvas.width = w * DPR;
    canvas.height = h * DPR;
    var g = canvas.getContext('2d');
    g.scale(DPR, DPR);
    g.globalAlpha = Math.max(0, Math.min(1, num(sign.opacity, 1)));
    if (sign.shadow) {
      g.shadowColor = colorOr(sign.shadowColor, '#000000');
      g.shadowBlur = shadowBlur;
      g.shadowOffsetY = Math.round(shadowBlur * num(sign.shadowStrength, 0.55) / 2);
    }
    g.fillStyle = bg;
    roundedRect(g, margin, margin, boxW, boxH, radius);
    g.fill();
    if (pointer > 0) {
      g.beginPath();
      g.moveTo(margin + boxW / 2 - pointer, margin + boxH - 1);
      g.lineTo(margin + boxW / 2, margin + boxH + pointer);
      g.lineTo(margin + boxW / 2 + pointer, margin + boxH - 1);
      g.closePath();
      g.fill();
    }
    g.shadowColor = 'transparent';
    if (border > 0 && sign.borderColor && sign.borderColor !== 'none') {
      g.lineWidth = border;
      g.strokeStyle = colorOr(sign.borderColor, '#ffffff');
      roundedRect(g, margin + border / 2, margin + border / 2, boxW - border, boxH - border, radius);
      g.stroke();
    }
    var y = margin + border + pad;
    if (image) {
      try { g.drawImage(image, margin + (boxW - imgW) / 2, y, imgW, imgH); } catch (e) {}
      y += imgH + (lines.length ? pad / 2 : 0);
    }
    g.fillStyle = fg;
    g.font = font;
    g.textBaseline = 'top';
    var align = sign.align === 'left' || sign.align === 'right' ? sign.align : 'center';
    g.textAlign = align;
    var x = align === 'left' ? margin + border + pad : align === 'right' ? margin + boxW - border - pad : margin + boxW / 2;
    lines.forEach(function (l) {
      g.fillText(l, x, y);
      y += lineH;
    });
    return { data: g.getImageData(0, 0, canvas.width, canvas.height), dpr: DPR };
  };

  window.__ltSignFrame = function (map, layerId, sourceId, metas, markerAnchor) {
    if (!map || !map.getLayer || !map.getLayer(layerId)) return;
    var a = num(markerAnchor, 0);
    map.setFilter(layerId, ['all', ['<=', ['get', 'a_show'], a], ['>=', ['get', 'a_hide'], a]]);
    (metas || []).forEach(function (m, i) {
      var op = 1;
      if (m && m.entry === 'fade' && m.fade > 0) op = Math.max(0, Math.min(1, (a - m.a_show) / m.fade));
      try { map.setFeatureState({ source: sourceId, id: i }, { op: op }); } catch (e) {}
    });
  };
})();
