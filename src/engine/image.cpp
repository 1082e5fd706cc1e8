#include "engine/image.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <vips/vips8>

namespace avto::engine {

namespace {

// Starts the image library once per process. Its operation cache is switched off: cached
// loads would refer to caller-owned buffers after they are gone, and every picture is
// processed once anyway. One worker thread per pipeline keeps memory and CPU use modest
// while several requests scale pictures at the same time.
Status InitVips() {
  static std::once_flag once;
  static bool ok = false;
  static std::string error;
  std::call_once(once, [] {
    if (VIPS_INIT("avto") != 0) {
      error = vips_error_buffer();
      vips_error_clear();
      return;
    }
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    ok = true;
  });
  if (!ok) return Error("vips init: " + error);
  return Ok();
}

// A blob over caller-owned bytes (no copy), released on destruction.
class Blob {
 public:
  explicit Blob(std::string_view bytes)
      : blob_(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob() { vips_area_unref(VIPS_AREA(blob_)); }
  VipsBlob* get() const { return blob_; }

 private:
  VipsBlob* blob_;
};

}  // namespace

Result<std::string> Resize(std::string_view jpeg, int longest) {
  AVTO_TRY(InitVips());
  if (longest < 1) return Error("resize: the longest side must be positive");
  Blob blob(jpeg);
  try {
    vips::VImage img =
        vips::VImage::jpegload_buffer(blob.get(), vips::VImage::option()
                                                      ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                      ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    const int w = img.width(), h = img.height();
    if (w <= longest && h <= longest) return std::string(jpeg);
    // The longer side becomes `longest`; the other keeps the aspect ratio (at least 1).
    int tw = longest, th = longest;
    if (w < h) {
      tw = std::max(1, static_cast<int>(std::lround(static_cast<double>(w) * longest / h)));
    } else {
      th = std::max(1, static_cast<int>(std::lround(static_cast<double>(h) * longest / w)));
    }
    vips::VImage out =
        img.resize(static_cast<double>(tw) / w, vips::VImage::option()
                                                    ->set("vscale", static_cast<double>(th) / h)
                                                    ->set("kernel", VIPS_KERNEL_LANCZOS3));
    void* buf = nullptr;
    size_t size = 0;
    out.write_to_buffer(".jpg", &buf, &size,
                        vips::VImage::option()->set("Q", 85)->set("strip", true));
    std::string bytes(static_cast<const char*>(buf), size);
    g_free(buf);
    return bytes;
  } catch (const vips::VError& e) {
    vips_error_clear();
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error(text);
  }
}

}  // namespace avto::engine
