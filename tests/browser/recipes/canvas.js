// A drawing from a <canvas>: toBlob() gives a Blob without a name, so give it one.
function uploadCanvas(canvas) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => uploadToDepot(blob, 'drawing.png').then(resolve, reject), 'image/png');
  });
}
