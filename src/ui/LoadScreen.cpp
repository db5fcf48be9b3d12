/*
 * Turns a JSON screen layout into a Screen of elements in view coordinates. LoadScreen fetches the
 * text from the bundle and LoadScreenFromText drives the stages: BuildElements picks a reader by
 * type name for each entry and joins checkboxes and radio buttons to their selectors, the
 * "language" screen then gets a button per locale, and ConvertCoordinates mirrors the result. The
 * stages before the last work with the layout's top-left origin, so their order matters. A refused
 * layout is thrown as LayoutError and gains context on its way out, while a failed JSON cast can
 * leave as json::Exception.
 */
#include "src/ui/LoadScreen.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/log/qhav/Message.h"
#include "src/json/Lookup.h"
#include "src/json/Reader.h"
#include "src/ui/BundleResources.h"
#include "src/ui/Button.h"
#include "src/ui/Image.h"
#include "src/ui/ImageCache.h"
#include "src/ui/Label.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/Progress.h"
#include "src/ui/Selectable.h"
#include "src/ui/Selector.h"
#include "src/ui/Toolkit.h"

namespace ui {
namespace {

using json::Object;

[[noreturn]] void Refuse(const std::string& what) { throw LayoutError(what); }

// Turns the exception of a failed cast into an answer. The pointer is set only when the answer is
// true, and it refers to the element's own array, so the element has to outlive it.
bool IsArray(const json::UnknownElement& element, const json::Array*& array) {
  try {
    array = &element.AsArray();
    return true;
  } catch (const json::Exception&) {
    return false;
  }
}

const Object* AsObjectOrNull(const json::UnknownElement& element) {
  try {
    return &element.AsObject();
  } catch (const json::Exception&) {
    return nullptr;
  }
}

float Checked(const std::string& key, double value, float limit) {
  // The finite test is needed beside the limit: NaN compares false with everything and would pass
  // the second test.
  if (!std::isfinite(value) || std::fabs(value) > limit) Refuse("\"" + key + "\" holds a number out of range");
  return static_cast<float>(value);
}

// The number items of the array, in order, into at most `count` slots; fewer
// numbers leave the remaining slots alone.
void ReadNumbers(const Object& properties, const std::string& key, float* slots[], size_t count) {
  auto it = properties.Find(key);
  const json::Array* array = nullptr;
  if (it == properties.end() || !IsArray(it->element, array)) return;
  size_t filled = 0;
  for (const json::UnknownElement& item : *array) {
    // Items after the last slot is filled are not looked at, not even for their range.
    if (filled == count) break;
    try {
      *slots[filled] = Checked(key, item.AsNumber().Value(), kMaxCoordinate);
      // Advances only after a number was stored, so an item of another kind leaves no gap: [10,
      // "a", 20] puts 10 and 20 into the first two slots.
      ++filled;
    } catch (const LayoutError&) {
      // A number out of range refuses the layout, whereas an item that is no number is skipped by
      // the handler below.
      throw;
    } catch (const json::Exception&) {
    }
  }
}

void ReadRect(const Object& properties, const std::string& key, Rect& rect) {
  float* slots[] = {&rect.x, &rect.y, &rect.width, &rect.height};
  ReadNumbers(properties, key, slots, 4);
}

void ReadColor(const Object& properties, const std::string& key, Color& color) {
  float* slots[] = {&color.red, &color.green, &color.blue, &color.alpha};
  ReadNumbers(properties, key, slots, 4);
}

void ReadFlags(const Object& properties, const std::string& key, LayoutFlags& flags) {
  auto it = properties.Find(key);
  const json::Array* array = nullptr;
  if (it == properties.end() || !IsArray(it->element, array)) return;
  // An array replaces the flags as a whole, so an empty one leaves none. Without an array the
  // flags stay as they were.
  flags.clear();
  for (const json::UnknownElement& item : *array) {
    try {
      flags.push_back(item.AsBoolean().Value());
    } catch (const json::Exception&) {
    }
  }
}

void ReadFontSize(const Object& properties, float& size) {
  double value = 0;
  if (!json::GetNumber(properties, "size", value)) return;
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(value >= 0 && value <= kMaxFontSize)) Refuse("\"size\" holds a number out of range");
  size = static_cast<float>(value);
}

void ReadLabelKeys(const Object& properties, Label& label) {
  ReadCommonProperties(properties, label);
  json::GetString(properties, "text", label.textKey);
  ReadColor(properties, "color", label.color);
  json::GetString(properties, "face", label.face);
  ReadFontSize(properties, label.size);
  ReadFlags(properties, "layout", label.layout);
}

// Makes the image bounds and the label absolute and grows the element over them.
void Complete(Selectable& selectable) {
  // The origin stays put and only the right and bottom edges can move. Bounds at (10, 10) sized 20
  // by 20 with a label at (25, 0) sized 100 by 16 put the label at (35, 10); the right edge
  // becomes 135 and the bottom stays 30, so the element is then 125 by 20.
  Rect& bounds = selectable.bounds;
  float right = bounds.x + bounds.width;
  float bottom = bounds.y + bounds.height;
  auto cover = [&](Rect& part) {
    part.x += bounds.x;
    part.y += bounds.y;
    right = std::max(right, part.x + part.width);
    bottom = std::max(bottom, part.y + part.height);
  };
  cover(selectable.imageBounds);
  // The label is optional; without one only the image can extend the element.
  if (selectable.label) cover(selectable.label->bounds);
  bounds.width = right - bounds.x;
  bounds.height = bottom - bounds.y;
}

// Reads the selectable keys; answers the initial selection, which each kind
// applies when its own keys are read.
bool ReadSelectableKeys(const Object& properties, Selectable& selectable) {
  ReadCommonProperties(properties, selectable);
  if (auto it = properties.Find("label"); it != properties.end()) {
    const Object& labelProperties = it->element.AsObject();  // "Bad cast" for another kind
    selectable.label = std::make_unique<Label>();
    ReadLabelKeys(labelProperties, *selectable.label);
  }
  ReadRect(properties, "image_bounds", selectable.imageBounds);
  // Works on the bounds, the label and the image rectangle, so all three have to be read by now.
  Complete(selectable);
  selectable.backgroundImage = LoadImageKey(properties, "image_bg");
  selectable.selectedImage = LoadImageKey(properties, "image_selected");
  bool selected = false;
  json::GetBool(properties, "selected", selected);
  json::GetString(properties, "selector", selectable.selectorId);
  json::GetString(properties, "value", selectable.value);
  return selected;
}

std::unique_ptr<Layer> ReadFrame(const Object& p) {
  auto frame = std::make_unique<Frame>();
  ReadCommonProperties(p, *frame);
  frame->image = LoadImageKey(p, "asset");
  ReadRect(p, "box", frame->box);
  return frame;
}

std::unique_ptr<Layer> ReadImage(const Object& p) {
  auto image = std::make_unique<Image>();
  ReadCommonProperties(p, *image);
  image->image = LoadImageKey(p, "asset");
  return image;
}

std::unique_ptr<Layer> ReadLayer(const Object& p) {
  auto layer = std::make_unique<Layer>();
  ReadCommonProperties(p, *layer);
  return layer;
}

std::unique_ptr<Layer> ReadLabel(const Object& p) {
  auto label = std::make_unique<Label>();
  ReadLabelKeys(p, *label);
  return label;
}

std::unique_ptr<Layer> ReadStatus(const Object& p) {
  auto status = std::make_unique<Status>();
  ReadLabelKeys(p, *status);
  ReadColor(p, "alt_color", status->alternateColor);
  status->image = LoadImageKey(p, "image");
  ReadRect(p, "image_box", status->imageBox);
  return status;
}

std::unique_ptr<Layer> ReadLink(const Object& p) {
  auto link = std::make_unique<Link>();
  ReadLabelKeys(p, *link);
  ReadColor(p, "hilight_color", link->highlightColor);
  ReadColor(p, "down_color", link->downColor);
  ReadColor(p, "visited_color", link->visitedColor);
  json::GetInt(p, "state", link->state);
  json::GetBool(p, "visited", link->visited);
  link->image = LoadImageKey(p, "image");
  ReadRect(p, "image_box", link->imageBox);
  json::GetString(p, "url", link->urlKey);
  return link;
}

std::unique_ptr<Layer> ReadButton(const Object& p) {
  auto button = std::make_unique<Button>();
  ReadCommonProperties(p, *button);
  button->imageDisabled = LoadImageKey(p, "image_disabled");
  button->imageUp = LoadImageKey(p, "image_up");
  button->imageDown = LoadImageKey(p, "image_down");
  button->imageHover = LoadImageKey(p, "image_hover");
  json::GetInt(p, "state", button->state);
  json::GetString(p, "text", button->textKey);
  json::GetString(p, "face", button->face);
  ReadFontSize(p, button->size);
  ReadColor(p, "text_color_disabled", button->textColorDisabled);
  ReadColor(p, "text_color_up", button->textColorUp);
  ReadColor(p, "text_color_down", button->textColorDown);
  ReadColor(p, "text_color_hover", button->textColorHover);
  return button;
}

std::unique_ptr<Layer> ReadProgress(const Object& p) {
  auto progress = std::make_unique<Progress>();
  ReadCommonProperties(p, *progress);
  progress->emptyImage = LoadImageKey(p, "image_progress_empty");
  progress->fullImage = LoadImageKey(p, "image_progress_full");
  progress->leadImage = LoadImageKey(p, "image_progress_lead");
  double percent = 0;
  if (json::GetNumber(p, "percent", percent)) {
    // Called only for its refusal; the value stored below is the double, not the float it returns.
    Checked("percent", percent, kMaxCoordinate);
    progress->value = percent;
  }
  ReadRect(p, "lead_box", progress->leadBox);
  ReadRect(p, "bar_range", progress->barRange);
  return progress;
}

std::unique_ptr<Layer> ReadListItem(const Object& p) {
  auto item = std::make_unique<ListItem>();
  const bool selected = ReadSelectableKeys(p, *item);
  // The label's colour as written is kept as the normal one, so it is taken before SetSelected
  // runs. An item without a label keeps its default.
  if (item->label) item->normalColor = item->label->color;
  ReadColor(p, "selected_color", item->selectedColor);
  item->SetSelected(selected);
  return item;
}

std::unique_ptr<Layer> ReadCheckbox(const Object& p) {
  auto box = std::make_unique<Checkbox>();
  ReadSelectableKeys(p, *box);  // "checked" decides, whatever "selected" says
  bool checked = false;
  json::GetBool(p, "checked", checked);
  box->SetSelected(checked);
  return box;
}

std::unique_ptr<Layer> ReadRadioButton(const Object& p) {
  auto button = std::make_unique<RadioButton>();
  button->SetSelected(ReadSelectableKeys(p, *button));
  return button;
}

std::unique_ptr<Layer> ReadSelector(const Object& p) {
  auto selector = std::make_unique<Selector>();
  ReadCommonProperties(p, *selector);
  json::GetBool(p, "multiselect", selector->multiselect);
  return selector;
}

std::unique_ptr<Layer> ReadRadioButtonPanel(const Object& p) {
  auto panel = std::make_unique<RadioButtonPanel>();
  ReadCommonProperties(p, *panel);
  // Two numbers, the horizontal gap first: [10, 6] leaves 10 between columns and 6 between rows.
  float* gaps[] = {&panel->gapX, &panel->gapY};
  ReadNumbers(p, "padding", gaps, 2);
  // Kept as JSON because GenerateLanguageButtons reads it again for each locale, producing a
  // separate button every time.
  if (auto it = p.Find("radiobutton"); it != p.end())
    panel->buttonTemplate = it->element.AsObject();  // "Bad cast" for another kind
  return panel;
}

using ElementReader = std::unique_ptr<Layer> (*)(const Object&);

// Answers null for an unknown type, which BuildElements turns into a refusal. A new element type
// needs an entry here, and one in the casts of BuildElements if it takes part in selection.
ElementReader ReaderOf(const std::string& type) {
  static const std::map<std::string, ElementReader> readers = {
      {"frame", ReadFrame},
      {"image", ReadImage},
      {"layer", ReadLayer},
      {"label", ReadLabel},
      {"status", ReadStatus},
      {"link", ReadLink},
      {"button", ReadButton},
      {"progress", ReadProgress},
      {"listitem", ReadListItem},
      {"checkbox", ReadCheckbox},
      {"radiobutton", ReadRadioButton},
      {"selector", ReadSelector},
      {"radiobuttonpanel", ReadRadioButtonPanel},
  };
  auto it = readers.find(type);
  return it == readers.end() ? nullptr : it->second;
}

void JoinSelectors(const std::vector<Selectable*>& joiners, const std::map<std::string, Selector*>& selectors) {
  for (Selectable* selectable : joiners) {
    // An empty id means that the element belongs to no selector.
    if (selectable->selectorId.empty()) continue;
    auto it = selectors.find(selectable->selectorId);
    if (it != selectors.end()) {
      selectable->SetSelector(it->second);
    } else {
      // A dangling reference is only logged: the element stays on the screen, without a selector
      // from here.
      MAIN_LOG(LEVEL_ERROR) << "Reference to undefined selector id: " << selectable->selectorId;
    }
  }
}

void BuildElements(Screen& screen, const std::string& text) {
  Object document;
  try {
    json::Reader::Read(text, document);
  } catch (const json::Exception& e) {
    Refuse(std::string("not a JSON document: ") + e.what());
  }
  auto entries = document.Find("screen");
  const json::Array* array = nullptr;
  if (entries == document.end() || !IsArray(entries->element, array)) Refuse("no \"screen\" array");

  // Selectors and the elements that name them are collected first and joined after the loop, so an
  // element may refer to a selector that comes later in the layout.
  std::map<std::string, Selector*> selectors;
  std::vector<Selectable*> joiners;
  for (const json::UnknownElement& item : *array) {
    const Object* entry = AsObjectOrNull(item);
    // Entries that are no objects, or are empty, are skipped and do not count in the element
    // numbers of error messages.
    if (!entry || entry->Empty()) continue;
    // The member's name is the element type and its value the properties. Further members of the
    // same entry are ignored.
    const Object::Member& member = *entry->begin();
    const Object properties = member.element.AsObject();  // "Bad cast" for another kind
    ElementReader reader = ReaderOf(member.name);
    if (!reader) Refuse("unknown element type \"" + member.name + "\"");
    // ConvertCoordinates casts the first layer to Frame without a check, so another type must not
    // get that place.
    if (screen.Layers().empty() && member.name != "frame")
      Refuse("the first element is a \"" + member.name + "\", not the \"frame\"");
    std::unique_ptr<Layer> layer;
    try {
      layer = reader(properties);
    } catch (const LayoutError& e) {
      // The element is not added yet, so the current layer count is its index from 0: the frame is
      // element 0 and the one after it element 1.
      Refuse("element " + std::to_string(screen.Layers().size()) + " (\"" + member.name + "\"): " + e.what());
    }
    Layer& added = screen.Add(std::move(layer));
    if (member.name == "selector") {
      // The casts rest on the type name, because ReaderOf pairs these names with readers that
      // create these classes. If two selectors share an id, the later one takes it.
      selectors[added.id] = static_cast<Selector*>(&added);
    } else if (member.name == "checkbox" || member.name == "radiobutton") {
      joiners.push_back(static_cast<Selectable*>(&added));
    }
  }
  if (screen.Layers().empty()) Refuse("no elements");
  const Rect& root = screen.Layers().front()->bounds;
  // The upper limit also matters later, when ConvertCoordinates casts the height to int32_t. The
  // negated form refuses a comparison with NaN too.
  if (!(root.width > 0 && root.width <= kMaxWindowSide && root.height > 0 && root.height <= kMaxWindowSide))
    Refuse("the frame's size is not a window's");
  JoinSelectors(joiners, selectors);
}

void GenerateLanguageButtons(Screen& screen) {
  using Bootstrapper::LocalizedStrings;
  // Runs after BuildElements, which creates the panel, and before ConvertCoordinates, so rows are
  // laid out downwards and the new buttons are flipped with the other layers.
  auto* panel = screen.Find<RadioButtonPanel>("panel");
  if (!panel) Refuse("no radio-button panel \"panel\"");
  // Checked up front because the loop below writes through button->label, which ReadSelectableKeys
  // creates only when this key is there.
  if (panel->buttonTemplate.Find("label") == panel->buttonTemplate.end())
    Refuse("the panel's \"radiobutton\" has no \"label\"");

  const std::vector<std::string> codes = LocalizedStrings::GetLocaleCodes();
  const std::map<std::string, std::string> names = LocalizedStrings::GetLocaleNames();
  std::vector<std::pair<std::string, RadioButton*>> buttons;
  for (const std::string& code : codes) {
    auto button = std::make_unique<RadioButton>();
    try {
      // The template is read anew for each locale, so each button owns its label and starts with
      // the same size and selection.
      button->SetSelected(ReadSelectableKeys(panel->buttonTemplate, *button));
    } catch (const LayoutError& e) {
      Refuse(std::string("the panel's \"radiobutton\": ") + e.what());
    }
    // Set directly: the buttons are no members, yet their changes reach it.
    button->selector = &panel->selector;
    button->value = code;
    auto name = names.find(code);
    // The locale's name serves as the text key; a locale without a name shows up under its code.
    button->label->textKey = name != names.end() ? name->second : code;
    auto& added = static_cast<RadioButton&>(screen.Add(std::move(button), false));
    // The buttons all read the same id from the template, so the locale code is what tells them
    // apart.
    screen.Register(code, added);
    buttons.emplace_back(code, &added);
  }
  // Without locales there is no first button to measure below.
  if (buttons.empty()) return;

  // One button stands for all, since they come from the same template. The size already includes
  // the label and image, because reading the keys grew the bounds over them.
  const float width = buttons.front().second->bounds.width;
  const float height = buttons.front().second->bounds.height;
  const double step = static_cast<double>(width) + panel->gapX;
  // Computed in double and bounded by the count, so that no layout can make the
  // column count overflow.
  size_t columns = 0;
  if (step > 0) {
    // The last column needs no gap after it, so one gap is added to the panel's width. A panel 300
    // wide with buttons 90 wide and a gap of 10 gives 310 / 100 = 3.1, hence 3 columns, which take
    // up 290.
    const double fit = (static_cast<double>(panel->bounds.width) + panel->gapX) / step;
    if (fit >= 1) columns = static_cast<size_t>(std::min(fit, static_cast<double>(buttons.size())));
  }
  float x = panel->bounds.x;
  float y = panel->bounds.y;
  size_t inRow = 0;
  for (auto& [code, button] : buttons) {
    button->bounds.x = x;
    button->bounds.y = y;
    Complete(*button);
    // With 3 columns the first two buttons of a row step right and the third starts a new row. A
    // count of 0, from a panel too narrow or a step that is not positive, gives one button per
    // row, just as 1 does.
    if (++inRow < columns) {
      x += width + panel->gapX;
    } else {
      x = panel->bounds.x;
      y += height + panel->gapY;
      inRow = 0;
    }
  }
  for (auto& [code, button] : buttons) {
    // Replaces whatever face the template names, so that each label uses the family given for its
    // own locale. Label::Localize takes the face over into usedFace, so it has to run after this.
    std::string face = LocalizedStrings::GetFontFamily(code);
    button->label->face = face.empty() ? std::string(kFallbackFace) : std::move(face);
  }
}

void ConvertCoordinates(Screen& screen) {
  // The cast holds because BuildElements refuses a layout whose first element is not a frame.
  auto& root = static_cast<Frame&>(*screen.Layers().front());
  const auto height = static_cast<int32_t>(root.bounds.height);
  // The box is mirrored within the frame's own height: in a frame 400 high, a box at y 0 and 30
  // high moves to y 370.
  root.box.y = root.bounds.height - root.box.y - root.box.height;
  // Starts at 1 because the frame's own bounds stay as they are and give the height for the
  // others. Flipping is its own inverse, so this must run once per screen.
  for (size_t i = 1; i < screen.Layers().size(); ++i) screen.Layers()[i]->FlipY(height);
}

}  // namespace

// Shared by the element readers, which call it before their own keys. Bounds that are missing or
// no array leave the layer's rectangle alone.
void ReadCommonProperties(const Object& properties, Layer& layer) {
  ReadRect(properties, "bounds", layer.bounds);
  json::GetString(properties, "id", layer.id);
  json::GetString(properties, "action", layer.action);
  json::GetBool(properties, "visible", layer.visible);
}

// Null stands for no image, both when the key gives no name and when LoadImage finds or reads
// nothing, so a missing picture does not refuse the layout.
ImageRef LoadImageKey(const Object& properties, const std::string& key) {
  std::string name;
  if (!json::GetString(properties, key, name)) return nullptr;
  return LoadImage(ResolveAsset(name));
}

std::unique_ptr<Screen> LoadScreenFromText(const std::string& name, const std::string& text) {
  // The prefix is added here, so callers pass the bare name, which is also what the "language"
  // test below compares.
  const std::string resource = "screen." + name;
  auto screen = std::make_unique<Screen>(resource);
  try {
    BuildElements(*screen, text);
    if (name == "language") GenerateLanguageButtons(*screen);
  } catch (const LayoutError& e) {
    // Puts the resource in front of the inner message, for example: Screen layout screen.language
    // refused: element 3 ("button"): "size" holds a number out of range.
    throw LayoutError("Screen layout " + resource + " refused: " + e.what());
  }
  // Comes last, since a layer added afterwards would keep its top-left coordinates.
  ConvertCoordinates(*screen);
  return screen;
}

std::unique_ptr<Screen> LoadScreen(const std::string& name) {
  const std::string resource = "screen." + name;
  // Tested before the fetch so that an absent layout is reported as a LayoutError, like a
  // malformed one, and not as a failure to parse.
  if (!Bootstrapper::HasBundleResource(resource))
    throw LayoutError("Screen layout " + resource + " refused: not in the bundle");
  std::string text;
  Bootstrapper::GetBundleResource(resource, text);
  return LoadScreenFromText(name, text);
}

}  // namespace ui
