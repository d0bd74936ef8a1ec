// Compares two PNG screenshots pixel by pixel inside the browser (no image library needed):
// a pixel differs when any channel is more than `tolerance` apart.
export async function comparePng(context, actual, expected, tolerance = 24) {
  const page = await context.newPage();
  try {
    return await page.evaluate(
      async ([a, b, tol]) => {
        const pixels = async (b64) => {
          const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
          const bmp = await createImageBitmap(blob);
          const canvas = new OffscreenCanvas(bmp.width, bmp.height);
          const ctx = canvas.getContext("2d");
          ctx.drawImage(bmp, 0, 0);
          return { w: bmp.width, h: bmp.height, data: ctx.getImageData(0, 0, bmp.width, bmp.height).data };
        };
        const [x, y] = await Promise.all([pixels(a), pixels(b)]);
        if (x.w !== y.w || x.h !== y.h) return { sameSize: false, ratio: 1 };
        let differ = 0;
        for (let i = 0; i < x.data.length; i += 4) {
          for (let c = 0; c < 4; c++) {
            if (Math.abs(x.data[i + c] - y.data[i + c]) > tol) {
              differ++;
              break;
            }
          }
        }
        return { sameSize: true, ratio: differ / (x.w * x.h) };
      },
      [actual.toString("base64"), expected.toString("base64"), tolerance],
    );
  } finally {
    await page.close();
  }
}
