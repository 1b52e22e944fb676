// The overlay's text: shown literally, each line feed a line break, the caret after the last word.
// Built from text nodes, so markup in a transcript is never interpreted.

export function showText(element, value) {
  const doc = element.ownerDocument;
  const parts = [];
  value.split('\n').forEach((line, i) => {
    if (i > 0) parts.push(doc.createElement('br'));
    if (line !== '') parts.push(doc.createTextNode(line));
  });
  const caret = doc.createElement('span');
  caret.className = 'caret';
  parts.push(caret);
  element.replaceChildren(...parts);
}
