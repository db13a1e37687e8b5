#include "Progr_1/window_stacking.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zelmarind {
namespace {

struct FreeReply {
  void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Box {
  int left, top, right, bottom;  // right and bottom exclusive
  bool Overlaps(const Box& other) const noexcept {
    return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
  }
};

// The child of the root that holds `window`: a window manager puts its frame around the
// window, and the frame is what the root stacks.
xcb_window_t TopLevelOf(xcb_connection_t* connection, xcb_window_t window) {
  for (;;) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree)
      return XCB_WINDOW_NONE;
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE)
      return window;
    window = tree->parent;
  }
}

bool XcbStacksOnTop(xcb_connection_t* connection, const QWidget& window) {
  const xcb_window_t top = TopLevelOf(connection, static_cast<xcb_window_t>(window.winId()));
  if (top == XCB_WINDOW_NONE)
    return true;
  // Our own windows (a box shown during the write) may lie over the window: raising it over
  // them would hide what the operator has to answer.
  std::vector<xcb_window_t> own;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->isVisible() && w->handle() != nullptr)
      own.push_back(TopLevelOf(connection, static_cast<xcb_window_t>(w->winId())));
  }
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, top), nullptr));
  if (!tree)
    return true;
  Reply<xcb_query_tree_reply_t> stack(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, tree->root), nullptr));
  if (!stack)
    return true;
  const xcb_window_t* children = xcb_query_tree_children(stack.get());
  const int count = xcb_query_tree_children_length(stack.get());
  int at = 0;
  while (at < count && children[at] != top)
    ++at;
  if (at == count)
    return true;

  // Every request first, then every reply: one round trip for all the windows above ours.
  struct Above {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
  };
  const xcb_get_geometry_cookie_t ours = xcb_get_geometry(connection, top);
  std::vector<Above> above;
  for (int i = at + 1; i < count; ++i) {
    if (std::find(own.begin(), own.end(), children[i]) != own.end())
      continue;
    above.push_back({xcb_get_window_attributes(connection, children[i]),
                     xcb_get_geometry(connection, children[i])});
  }
  auto box_of = [connection](xcb_get_geometry_cookie_t cookie, Box& box) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(connection, cookie, nullptr));
    if (!g)
      return false;
    const int border = 2 * g->border_width;
    box = {g->x, g->y, g->x + g->width + border, g->y + g->height + border};
    return true;
  };
  Box mine{};
  const bool have_mine = box_of(ours, mine);
  bool covered = false;
  for (const Above& a : above) {  // every reply is read, so none is left pending
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, a.attributes, nullptr));
    Box box{};
    const bool has_box = box_of(a.geometry, box);
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && has_box && have_mine &&
        box.Overlaps(mine))
      covered = true;
  }
  return !covered;
}

}  // namespace

bool StacksOnTop(const QWidget& window) {
  auto* x11 =
      qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr || !window.isVisible())
    return true;  // no stacking order this program can read or change
  return XcbStacksOnTop(x11->connection(), window);
}

bool RaiseWithoutFocus(QWidget& window) {
  if (StacksOnTop(window))
    return false;
  window.raise();
  return true;
}

}  // namespace zelmarind
