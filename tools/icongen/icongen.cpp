// icongen: draws the dialer's icon and writes it as a .ico file.
//
//   icongen OUT.ico
//
// Nine images, 48, 32 and 16 pixels square, each at 4, 8 and 24 bits per
// pixel, in that order: a yellow "T" with an antenna mast and a red tip on
// a rounded blue tile, transparent outside the tile. Every image is drawn
// from the same shapes at its own size (no scaling of a bitmap), then
// reduced to the 16-colour or 216-colour palette for the paletted depths.
//
// The file is the plain icon format: a directory, one entry per image, then
// each image as a BITMAPINFOHEADER DIB whose height is doubled, followed by
// its palette (4 and 8 bits), the colour bits and the 1-bit AND mask, rows
// bottom-up and padded to 32 bits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// What the picture holds at the centre of pixel (x, y), y counted from the
// top; false where the tile is transparent.
bool Paint(int size, int x, int y, Rgb& out) {
  const double u = (x + 0.5) / size, v = (y + 0.5) / size;
  // Rounded tile.
  const double margin = 1.0 / 16, radius = 3.0 / 16;
  const double lo = margin + radius, hi = 1.0 - margin - radius;
  const double cu = u < lo ? lo : (u > hi ? hi : u), cv = v < lo ? lo : (v > hi ? hi : v);
  const bool inRect = u >= margin && u <= 1.0 - margin && v >= margin && v <= 1.0 - margin;
  if (!inRect || std::hypot(u - cu, v - cv) > radius) return false;

  // Antenna tip, mast, then the letter.
  if (std::hypot(u - 0.5, v - 0.17) <= 0.075) {
    out = {230, 30, 30};
    return true;
  }
  const bool mast = std::fabs(u - 0.5) <= 0.04 && v >= 0.17 && v <= 0.30;
  const bool bar = u >= 0.20 && u <= 0.80 && v >= 0.28 && v <= 0.42;
  const bool stem = std::fabs(u - 0.5) <= 0.09 && v >= 0.28 && v <= 0.86;
  if (mast || bar || stem) {
    out = {255, 210, 0};
    return true;
  }
  // Tile: a gradient from light blue at the top to dark blue at the bottom.
  out = {0, static_cast<uint8_t>(130 - 70 * v), static_cast<uint8_t>(210 - 80 * v)};
  return true;
}

std::vector<Rgb> Palette(int bits) {
  std::vector<Rgb> p;
  if (bits == 4) {
    p = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
         {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},  {255, 255, 0},
         {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  } else if (bits == 8) {
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b)
          p.push_back({static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51), static_cast<uint8_t>(b * 51)});
    while (p.size() < 256) p.push_back({0, 0, 0});
  }
  return p;
}

unsigned Nearest(const std::vector<Rgb>& palette, Rgb c) {
  unsigned best = 0;
  long bestDistance = -1;
  for (unsigned i = 0; i < palette.size(); ++i) {
    long dr = palette[i].r - c.r, dg = palette[i].g - c.g, db = palette[i].b - c.b;
    long d = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

void Put16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  Put16(o, v & 0xFFFF);
  Put16(o, v >> 16);
}

size_t Stride(int width, int bits) { return ((static_cast<size_t>(width) * bits + 31) / 32) * 4; }

// One image as the DIB that the icon file (and later the RT_ICON resource)
// carries.
std::vector<uint8_t> Dib(int size, int bits) {
  const std::vector<Rgb> palette = Palette(bits);
  const size_t xorStride = Stride(size, bits), andStride = Stride(size, 1);
  std::vector<uint8_t> colour(xorStride * size, 0), mask(andStride * size, 0);
  for (int y = 0; y < size; ++y) {
    const size_t row = static_cast<size_t>(size - 1 - y);  // bottom-up
    uint8_t* c = &colour[row * xorStride];
    uint8_t* m = &mask[row * andStride];
    for (int x = 0; x < size; ++x) {
      Rgb px{0, 0, 0};
      if (!Paint(size, x, y, px)) {
        m[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        continue;  // transparent: AND 1, colour 0
      }
      if (bits == 24) {
        c[x * 3] = px.b;
        c[x * 3 + 1] = px.g;
        c[x * 3 + 2] = px.r;
      } else if (bits == 8) {
        c[x] = static_cast<uint8_t>(Nearest(palette, px));
      } else {
        c[x / 2] |= static_cast<uint8_t>(Nearest(palette, px) << (x % 2 ? 0 : 4));
      }
    }
  }
  std::vector<uint8_t> out;
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(size));
  Put32(out, static_cast<uint32_t>(size * 2));
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(bits));
  Put32(out, 0);  // no compression
  Put32(out, static_cast<uint32_t>(colour.size() + mask.size()));
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);  // colours used: all of the depth's palette
  Put32(out, 0);
  for (const Rgb& p : palette) {
    out.push_back(p.b);
    out.push_back(p.g);
    out.push_back(p.r);
    out.push_back(0);
  }
  out.insert(out.end(), colour.begin(), colour.end());
  out.insert(out.end(), mask.begin(), mask.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icongen OUT.ico\n");
    return 2;
  }
  struct Image {
    int size, bits;
    std::vector<uint8_t> dib;
  };
  std::vector<Image> images;
  for (int size : {48, 32, 16})
    for (int bits : {4, 8, 24}) images.push_back({size, bits, Dib(size, bits)});

  std::vector<uint8_t> file;
  Put16(file, 0);  // reserved
  Put16(file, 1);  // icon
  Put16(file, static_cast<uint32_t>(images.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const Image& im : images) {
    file.push_back(static_cast<uint8_t>(im.size));
    file.push_back(static_cast<uint8_t>(im.size));
    file.push_back(im.bits == 4 ? 16 : 0);  // colour count, 0 from 8 bits on
    file.push_back(0);
    Put16(file, 1);  // planes
    Put16(file, static_cast<uint32_t>(im.bits));
    Put32(file, static_cast<uint32_t>(im.dib.size()));
    Put32(file, offset);
    offset += static_cast<uint32_t>(im.dib.size());
  }
  for (const Image& im : images) file.insert(file.end(), im.dib.begin(), im.dib.end());

  // Written beside the target and renamed, so that an interrupted run never
  // leaves a half icon for windres to take.
  const std::string out = argv[1], temp = out + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  bool written = f && std::fwrite(file.data(), 1, file.size(), f) == file.size();
  if (f && std::fclose(f) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "icongen: cannot write %s\n", temp.c_str());
    std::remove(temp.c_str());
    return 1;
  }
  if (std::rename(temp.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "icongen: cannot rename %s to %s\n", temp.c_str(), out.c_str());
    return 1;
  }
  return 0;
}
