/*
 * Turns an element tree into indented text. KytUiElement_DumpTree() walks it depth first through
 * Dump(), which takes each element's rows from KytUiElement_Properties(); the small helpers fix
 * the number formats. Rows are returned as name and value pairs, so they can also be used without
 * the text.
 */
#include "ui/dump.h"

#include <cstdio>

namespace {

std::string Rect(const KytUiRect& r)
{
    // Four 32-bit numbers of up to 11 characters and 10 fixed ones need 54 plus the terminator, so
    // 96 never truncates.
    char b[96];
    std::snprintf(b, sizeof b, "(%d, %d) (%d x %d)", r.GetLeft(), r.GetTop(), r.GetWidth(), r.GetHeight());
    return b;
}

std::string Sides(const KytUiThickness& t)
{
    char b[96];
    std::snprintf(b, sizeof b, "L (%d) T (%d) R (%d) B (%d)", t.GetLeft(), t.GetTop(), t.GetRight(), t.GetBottom());
    return b;
}

std::string Size(int32_t w, int32_t h)
{
    char b[48];
    std::snprintf(b, sizeof b, "%d x %d", w, h);
    return b;
}

const char* YesNo(int v)
{
    return v ? "YES" : "NO";
}

void Dump(KytUiElement* e, int depth, std::string& out)
{
    // The root at depth 0 starts at column 0 with its rows at column 2. A child at depth 1 starts
    // at column 2, level with its parent's rows, and has its own rows at column 4.
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    const std::string row = indent + "  ";
    out += indent + e->GetUiClass() + "\n";
    for (const auto& [name, value] : KytUiElement_Properties(e))
        out += row + name + ": " + value + "\n";
    for (KytUiElement* c : std::vector<KytUiElement*>(e->GetChildren()))
        Dump(c, depth + 1, out);
}

} // namespace

std::vector<std::pair<std::string, std::string>> KytUiElement_Properties(const KytUiElement* e)
{
    std::vector<std::pair<std::string, std::string>> rows;
    if (!e)
        return rows;
    const auto add = [&rows](const char* name, std::string value) { rows.emplace_back(name, std::move(value)); };
    // The order of these calls is the order of the output, and text comparisons depend on it.
    add("Layout Slot", Rect(e->GetLayoutSlot()));
    add("Content Slot", Rect(e->GetContentSlot()));
    add("Element Slot", Rect(e->GetElementSlot()));
    add("Padding", Sides(e->GetPadding()));
    add("Margin", Sides(e->GetMargin()));
    add("Content Size", Size(e->GetContentSize().GetWidth(), e->GetContentSize().GetHeight()));
    add("Desired Size", Size(e->GetDesiredSize().GetWidth(), e->GetDesiredSize().GetHeight()));
    add("Minimum Size", Size(e->GetMinimumSize().GetWidth(), e->GetMinimumSize().GetHeight()));
    add("Inner Vert Align", KytUiAlignment_Name(e->GetInnerVertAlign()));
    add("Inner Horz Align", KytUiAlignment_Name(e->GetInnerHorzAlign()));
    add("Vert Align", KytUiAlignment_Name(e->GetVertAlign()));
    add("Horz Align", KytUiAlignment_Name(e->GetHorzAlign()));
    add("Actual Size", Size(e->GetActualWidth(), e->GetActualHeight()));
    add("Size", Size(e->GetWidth(), e->GetHeight()));
    add("Tab Stop", YesNo(e->GetTabStop()));
    add("Enabled", YesNo(e->IsEnabled()));
    add("Visible", YesNo(e->IsVisible()));
    add("UiClass", e->GetUiClass());
    return rows;
}

std::string KytUiElement_DumpTree(KytUiElement* root)
{
    std::string out;
    // A null root gives an empty string.
    if (root)
        Dump(root, 0, out);
    return out;
}
