// Menus that pages build: a tree of items as resources, turned into GTK
// menus where they are shown (a menu bar, a pop-up, a tray icon's menu) and
// built again there whenever a menu changes. A chosen item reaches the page
// that made it as the event "kelto:menu" with the item's id.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/menu_model.h"
#include "shell/image.h"
#include "shell/resources.h"

typedef struct _GtkMenuShell GtkMenuShell;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _GtkWidget GtkWidget;

namespace kelto::shell {

class Shell;
class Window;
struct PageLink;

inline constexpr std::string_view kMenuEvent = "kelto:menu";

class MenuNode : public Resource {
public:
    enum class Kind { menu, submenu, item, check, icon, predefined };
    explicit MenuNode(Kind kind) : kind(kind) {}

    Kind kind;
    std::string id;
    std::string text;
    std::string accelerator;  // as the page spelled it; empty for none
    std::string gtk_accelerator;
    bool enabled = true;
    bool checked = false;
    std::shared_ptr<Image> icon;
    menu::Role role = menu::Role::own;  // predefined items
    std::vector<std::shared_ptr<MenuNode>> items;  // menus and submenus
    std::weak_ptr<PageLink> owner;

    bool is_container() const { return kind == Kind::menu || kind == Kind::submenu; }
    // Whether `node` is this one or inside it.
    bool contains(const MenuNode* node) const;
};

const char* kind_name(MenuNode::Kind kind);

// "Ctrl+Shift+K", "CmdOrCtrl+,", "Alt+F4" as a GTK accelerator
// ("<Control><Shift>k"); Cmd and CmdOrCtrl mean Ctrl here.
Result<std::string> gtk_accelerator(std::string_view spelling);

// Appends the GTK items of a menu's items. With `accelerators` their keys
// work while the group is on a window; roles act in the window `label`
// (empty: the focused window, else main).
void fill_menu(Shell& shell, GtkMenuShell* into, const MenuNode& menu, GtkAccelGroup* accelerators,
               const std::string& label);

// A place that shows a menu; built again (at idle) after any menu changed.
class MenuView {
public:
    MenuView();
    virtual ~MenuView();
    MenuView(const MenuView&) = delete;
    MenuView& operator=(const MenuView&) = delete;
    virtual void rebuild() = 0;
};
void menus_changed();

// Shows `menu` as the menu bar of `window` in place of the one it has,
// until the page `owner` goes or another menu takes the place; the built-in
// bar then returns.
void install_menu_bar(Shell& shell, Window& window, std::shared_ptr<MenuNode> menu, PageLink& owner);
// Pops a menu up over the window's page: at the pointer, or at a point of
// the page (logical pixels).
void popup_menu(Shell& shell, Window& window, const MenuNode& menu, const int* x, const int* y);

}  // namespace kelto::shell
