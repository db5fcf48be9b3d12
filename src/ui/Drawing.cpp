/*
 * Draws images with cairo and texts with Pango into the context that a Scope has made current on
 * the calling thread; without one the draw calls do nothing. Image draws end in Composite, which
 * flips the bottom-left rectangles and scales the source into place. Texts pass through
 * MakeAttributes, which settles font and fallback, and MakeLayout, which measuring and drawing
 * share so that their sizes agree. DrawText measures the text before constraining it, because
 * placing the text and its image needs the natural size.
 */
#include "src/ui/Drawing.h"

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <memory>

#include "src/ui/FontFamilies.h"
#include "src/ui/internal/PlatformImage.h"

namespace ui {
namespace {

// Held per thread, so a Scope on one thread does not redirect the drawing of another.
thread_local GraphicsContext* current = nullptr;

// What a text is drawn with when its face names no installed family.
constexpr const char* kDefaultFamily = "Sans";
constexpr double kDefaultSize = 12;

// Layouts are reference-counted GObjects while font descriptions have a free function of their
// own, hence separate deleters.
struct LayoutDeleter {
  void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

struct FontDeleter {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
using FontPtr = std::unique_ptr<PangoFontDescription, FontDeleter>;

// Top of a bottom-left rectangle in the context's top-left device space.
double DeviceTop(const GraphicsContext& context, double y, double height) { return context.Height() - y - height; }

void Composite(const GraphicsContext& context, const PlatformImage& image, const Rect& destination, const Rect& source,
               double opacity) {
  // Written as a negation so that NaN sizes are turned away too. It also keeps zero out of the
  // divisions below.
  if (!(destination.width > 0 && destination.height > 0 && source.width > 0 && source.height > 0)) return;
  cairo_t* cr = context.Cairo();
  // In a context 40 high, a destination at y 10 with height 20 has its top at 40 - 10 - 20 = 10.
  // The source is flipped the same way against the image's height.
  const double top = DeviceTop(context, destination.y, destination.height);
  const double sourceTop = image.Height() - source.y - source.height;
  cairo_save(cr);
  cairo_rectangle(cr, destination.x, top, destination.width, destination.height);
  cairo_clip(cr);
  // After this shift and scale one user unit is one source pixel, with the region's top left at
  // the origin. The source must be set afterwards, because cairo ties a pattern to the
  // transformation in force at that moment.
  cairo_translate(cr, destination.x, top);
  cairo_scale(cr, destination.width / source.width, destination.height / source.height);
  const bool inside = source.x >= 0 && sourceTop >= 0 && source.x + source.width <= image.Width() &&
                      sourceTop + source.height <= image.Height();
  cairo_surface_t* region = nullptr;
  if (inside) {
    // The region on its own, padded at its edges: scaling neither bleeds in the
    // pixels around it nor fades its border.
    region = cairo_surface_create_for_rectangle(image.Surface(), source.x, sourceTop, source.width, source.height);
    cairo_set_source_surface(cr, region, 0, 0);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  } else {
    // Beyond the image there are no pixels to show.
    cairo_set_source_surface(cr, image.Surface(), -source.x, -sourceTop);
  }
  if (opacity >= 1)
    cairo_paint(cr);
  else
    cairo_paint_with_alpha(cr, opacity);
  cairo_restore(cr);
  // Creating the region gave this function a reference of its own, separate from the one the
  // source pattern held.
  if (region) cairo_surface_destroy(region);
}

void CompositeWhole(ImageRef image, const Rect& destination, double opacity) {
  GraphicsContext* context = GraphicsContext::Current();
  if (!image || !context) return;
  Composite(*context, *image, destination,
            Rect{0, 0, static_cast<float>(image->Width()), static_cast<float>(image->Height())}, opacity);
}

// Pango expects valid UTF-8. With an explicit length a NUL inside the text fails the check as well
// and is replaced, so building the result from a C string does not cut it short.
std::string ValidUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(fixed);
  g_free(fixed);
  return result;
}

// The attributes of one text: the font (none when the face is not installed),
// and from it the layout that measures and draws.
struct TextAttributes {
  FontPtr font;
  bool fontFound = false;
};

TextAttributes MakeAttributes(const std::string& face, float size) {
  TextAttributes attributes;
  // An unknown face loses its requested size as well: asking for a missing family at 30 gives Sans
  // at 12. The flag is kept because drawing later also drops the colour in that case.
  attributes.fontFound = !face.empty() && IsFontFamilyAvailable(face);
  attributes.font.reset(pango_font_description_new());
  pango_font_description_set_family(attributes.font.get(), attributes.fontFound ? face.c_str() : kDefaultFamily);
  // A size of 0 asks for the platform's default size.
  const double points = attributes.fontFound && size > 0 ? size : kDefaultSize;
  // One point is one device unit: the view's points are the surface's pixels.
  pango_font_description_set_absolute_size(attributes.font.get(), points * PANGO_SCALE);
  return attributes;
}

LayoutPtr MakeLayout(cairo_t* cr, const TextAttributes& attributes, const std::string& text) {
  LayoutPtr layout(pango_cairo_create_layout(cr));
  pango_layout_set_font_description(layout.get(), attributes.font.get());
  const std::string valid = ValidUtf8(text);
  // Pango copies the text, so the local string may end with this function.
  pango_layout_set_text(layout.get(), valid.data(), static_cast<int>(valid.size()));
  return layout;
}

// A cairo context for measuring outside any drawing.
cairo_t* MeasuringContext() {
  // One surface serves all threads and is created once; each thread gets its own cairo_t, since a
  // context must not be used by two threads at the same time.
  static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  thread_local cairo_t* cr = cairo_create(surface);
  return cr;
}

// Takes the logical rectangle rather than the ink, so spaces and the full line height count. Pango
// reports it in units of 1/PANGO_SCALE.
TextExtent Extent(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

// Ascender minus descender (the descender counted negative): the line height
// without leading; 0 without a font.
double LineHeight(PangoLayout* layout, const TextAttributes& attributes) {
  if (!attributes.fontFound) return 0;
  PangoFontMetrics* metrics =
      pango_context_get_metrics(pango_layout_get_context(layout), attributes.font.get(), nullptr);
  const double height =
      static_cast<double>(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) /
      PANGO_SCALE;
  pango_font_metrics_unref(metrics);
  return height;
}

}  // namespace

// The bounds check comes first, so a short list such as {true} can be asked for any flag.
bool HasFlag(const LayoutFlags& flags, LayoutFlag flag) { return flag < flags.size() && flags[flag]; }

ImageSize SizeOf(ImageRef image) { return image ? ImageSize{image->Width(), image->Height()} : ImageSize{}; }

GraphicsContext* GraphicsContext::Current() { return current; }

// Scopes nest: each remembers the context it replaced. They must therefore end in reverse order,
// on the thread that began them, and the context must outlive its scope.
GraphicsContext::Scope::Scope(GraphicsContext& context) : previous_(current) { current = &context; }
GraphicsContext::Scope::~Scope() { current = previous_; }

ParagraphStyle MakeParagraphStyle(const LayoutFlags& flags) {
  ParagraphStyle style;
  style.paragraphSpacingBefore = 0;
  // Later indexes win: with clipping (0) and middle truncation (3) both set, truncation overwrites
  // the line break mode.
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i]) continue;
    if (i == kFlagClip) style.lineBreak = LineBreakMode::kClipping;
    if (i == kFlagCentre) style.alignment = TextAlignment::kCentre;
    if (i == kFlagTruncateMiddle) style.lineBreak = LineBreakMode::kTruncatingMiddle;
  }
  return style;
}

void DrawImage(ImageRef image, const Rect& destination) { CompositeWhole(image, destination, 1.0); }

void DrawImagePart(ImageRef image, const Rect& destination, const Rect& source) {
  GraphicsContext* context = GraphicsContext::Current();
  if (!image || !context) return;
  Composite(*context, *image, destination, source, 1.0);
}

// Works without a current context. No width is set, so lines end only where the text itself breaks
// them.
TextExtent MeasureText(const std::string& text, const std::string& face, float size) {
  const TextAttributes attributes = MakeAttributes(face, size);
  LayoutPtr layout = MakeLayout(MeasuringContext(), attributes, text);
  return Extent(layout.get());
}

void DrawText(const std::string& text, const std::string& face, float size, const Color& color, const Rect& rect,
              const LayoutFlags& flags, ImageRef image, const Rect& imageBox) {
  GraphicsContext* context = GraphicsContext::Current();
  // An empty text still goes on when there is an image to place.
  if (!context || (text.empty() && !image)) return;
  cairo_t* cr = context->Cairo();
  const TextAttributes attributes = MakeAttributes(face, size);
  const ParagraphStyle style = MakeParagraphStyle(flags);
  LayoutPtr layout = MakeLayout(cr, attributes, text);
  // Unconstrained, as the text measures on its own.
  const TextExtent extent = Extent(layout.get());

  double y = rect.y;
  double height = rect.height;
  // The line height centres the text: in a rectangle 60 high, a line height of 16 raises y by 22.
  // The box then takes the measured height instead of the rectangle's.
  if (HasFlag(flags, kFlagCentreVertically)) {
    y += (rect.height - LineHeight(layout.get(), attributes)) * 0.5;
    height = extent.height;
  }

  const bool centred = style.alignment == TextAlignment::kCentre;
  double x = rect.x;
  switch (style.lineBreak) {
    case LineBreakMode::kWordWrapping:
      pango_layout_set_width(layout.get(), static_cast<int>(rect.width * PANGO_SCALE));
      pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
      break;
    case LineBreakMode::kTruncatingMiddle:
      pango_layout_set_width(layout.get(), static_cast<int>(rect.width * PANGO_SCALE));
      pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_MIDDLE);
      break;
    case LineBreakMode::kClipping:
      // Lines are not broken; a centred text is placed by its own width.
      if (centred) x += (rect.width - extent.width) * 0.5;
      break;
  }
  // Where a width was set, Pango centres within the rectangle. Clipping sets none, which is why x
  // was moved for it above.
  pango_layout_set_alignment(layout.get(), centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);

  // The clip cuts off whatever overflows the box. Text hangs from the top of the box, so without
  // vertical centring it starts at the rectangle's upper edge.
  if (!text.empty() && rect.width > 0 && height > 0) {
    const double top = DeviceTop(*context, y, height);
    cairo_save(cr);
    cairo_rectangle(cr, rect.x, top, rect.width, height);
    cairo_clip(cr);
    if (attributes.fontFound)
      cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
    else
      cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_move_to(cr, x, top);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
  }

  if (image) {
    // In a rectangle 300 wide, a centred text of width 80 ends at (80 + 300) / 2 = 190 from the
    // left edge; left-aligned it ends at 80. The image box's x is added to that.
    const double offset = centred ? (extent.width + rect.width) * 0.5 : extent.width;
    const Rect destination{static_cast<float>(rect.x + imageBox.x + offset), rect.y + imageBox.y, imageBox.width,
                           imageBox.height};
    // The image shares the text's transparency. With the fallback font the colour is ignored, so
    // the image is opaque too.
    CompositeWhole(image, destination, attributes.fontFound ? color.alpha : 1.0);
  }
}

}  // namespace ui
