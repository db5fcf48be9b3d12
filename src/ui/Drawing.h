#pragma once

// The drawing back end: every image and text of the toolkit is drawn through
// these operations into the current graphics context. Rectangles arrive in view
// points with the origin at the bottom left and are converted per draw.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace ui {

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// sRGB components from 0 to 1.
struct Color {
  float red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Color&) const = default;
};

// By index: 0 clip, 1 centre horizontally, 2 centre vertically, 3 truncate in the
// middle. An index beyond the end counts as not set.
using LayoutFlags = std::vector<bool>;
enum LayoutFlag : size_t { kFlagClip = 0, kFlagCentre = 1, kFlagCentreVertically = 2, kFlagTruncateMiddle = 3 };
bool HasFlag(const LayoutFlags& flags, LayoutFlag flag);

class PlatformImage;
// None is a null handle; handles stay valid for the rest of the run.
using ImageRef = const PlatformImage*;

struct ImageSize {
  int width = 0, height = 0;
};
ImageSize SizeOf(ImageRef image);

// A cairo context with the height that turns bottom-left rectangles into its
// top-left device space. Drawing goes to the context made current by Scope.
class GraphicsContext {
 public:
  GraphicsContext(cairo_t* cairo, double height) : cairo_(cairo), height_(height) {}
  cairo_t* Cairo() const { return cairo_; }
  double Height() const { return height_; }

  static GraphicsContext* Current();

  class Scope {
   public:
    explicit Scope(GraphicsContext& context);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    GraphicsContext* previous_;
  };

 private:
  cairo_t* cairo_;
  double height_;
};

// The numbering of the original platform's constants, kept so stored values and
// logs read the same.
enum class LineBreakMode { kWordWrapping = 0, kClipping = 2, kTruncatingMiddle = 5 };
enum class TextAlignment { kCentre = 2, kNatural = 4 };

struct ParagraphStyle {
  float paragraphSpacingBefore = 0;
  LineBreakMode lineBreak = LineBreakMode::kWordWrapping;
  TextAlignment alignment = TextAlignment::kNatural;
};

ParagraphStyle MakeParagraphStyle(const LayoutFlags& flags);

// Whole image scaled into the rectangle, source-over, opacity 1.
void DrawImage(ImageRef image, const Rect& destination);
// The source region (image coordinates, origin bottom left) scaled into the
// destination, source-over, opacity 1.
void DrawImagePart(ImageRef image, const Rect& destination, const Rect& source);
// A UTF-8 text in the rectangle, then the optional image placed after its end.
void DrawText(const std::string& text, const std::string& face, float size, const Color& color, const Rect& rect,
              const LayoutFlags& flags, ImageRef image = nullptr, const Rect& imageBox = Rect());

// The width and height the text takes on one line per paragraph.
struct TextExtent {
  double width = 0, height = 0;
};
TextExtent MeasureText(const std::string& text, const std::string& face, float size);

}  // namespace ui
