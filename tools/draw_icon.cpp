// Draws the exporter's icon and writes its .ico bytes as a C++ initializer list to the file
// named by the first argument. Runs at build time, so the server embeds fixed bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr int kSize = 32;

void PutLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

struct Pixel {
  double r = 0, g = 0, b = 0, a = 0;
};

// A disc shaded like the landing page's background, with three white bars rising like a chart.
Pixel Draw(double x, double y) {
  double cx = kSize / 2.0, cy = kSize / 2.0;
  double distance = std::hypot(x - cx, y - cy);
  double coverage = std::clamp(15.5 - distance, 0.0, 1.0);
  if (coverage <= 0) return {};
  double t = std::clamp((x + (kSize - y)) / (2.0 * kSize), 0.0, 1.0);
  Pixel p{0x6e + (0x00 - 0x6e) * t, 0x7d + (0xb5 - 0x7d) * t, 0xff + (0xe2 - 0xff) * t,
          255 * coverage};
  struct Bar {
    double left, right, top;
  };
  static constexpr Bar kBars[] = {{8, 12, 18}, {14, 18, 12}, {20, 24, 7}};
  for (const Bar& bar : kBars) {
    if (x >= bar.left && x < bar.right && y >= bar.top && y < 25) {
      p.r = p.g = p.b = 255;
    }
  }
  return p;
}

std::string BuildIcon() {
  const uint32_t pixel_bytes = kSize * kSize * 4;
  const uint32_t mask_bytes = kSize * 4;  // one bit per pixel, rows padded to 32 bits
  const uint32_t image_bytes = 40 + pixel_bytes + mask_bytes;

  std::string out;
  // ICONDIR
  PutLittleEndian(out, 0, 2);
  PutLittleEndian(out, 1, 2);
  PutLittleEndian(out, 1, 2);
  // ICONDIRENTRY
  PutLittleEndian(out, kSize, 1);
  PutLittleEndian(out, kSize, 1);
  PutLittleEndian(out, 0, 1);
  PutLittleEndian(out, 0, 1);
  PutLittleEndian(out, 1, 2);
  PutLittleEndian(out, 32, 2);
  PutLittleEndian(out, image_bytes, 4);
  PutLittleEndian(out, 6 + 16, 4);
  // BITMAPINFOHEADER; the height counts the colour image and the mask together.
  PutLittleEndian(out, 40, 4);
  PutLittleEndian(out, kSize, 4);
  PutLittleEndian(out, kSize * 2, 4);
  PutLittleEndian(out, 1, 2);
  PutLittleEndian(out, 32, 2);
  PutLittleEndian(out, 0, 4);
  PutLittleEndian(out, pixel_bytes + mask_bytes, 4);
  PutLittleEndian(out, 0, 4);
  PutLittleEndian(out, 0, 4);
  PutLittleEndian(out, 0, 4);
  PutLittleEndian(out, 0, 4);
  // Pixels bottom-up, BGRA, premultiplication not used.
  for (int row = kSize - 1; row >= 0; --row) {
    for (int column = 0; column < kSize; ++column) {
      Pixel p = Draw(column + 0.5, row + 0.5);
      out += static_cast<char>(std::lround(p.b));
      out += static_cast<char>(std::lround(p.g));
      out += static_cast<char>(std::lround(p.r));
      out += static_cast<char>(std::lround(p.a));
    }
  }
  // The AND mask stays clear: the alpha channel decides transparency.
  out.append(mask_bytes, '\0');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::string icon = BuildIcon();
  std::ofstream out(argv[1]);
  for (size_t i = 0; i < icon.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(icon[i]))
        << (i % 16 == 15 ? ",\n" : ", ");
  }
  out << "\n";
  return out.good() ? 0 : 1;
}
