// Helpers over the module descriptors answered by /api/app:
//   modules: [{ name, icon, visible, menu: [{ title, name, module, icon?, expanded?, hidden?,
//                                            children? }] }]

// The items of a menu as the side menu shows them: hidden items are left out and their
// children take their place.
export function visibleItems(items) {
  const out = [];
  for (const item of items || []) {
    if (item.hidden) {
      out.push(...visibleItems(item.children));
    } else {
      out.push({ ...item, children: visibleItems(item.children) });
    }
  }
  return out;
}

// The pages of a menu: every item without children, in menu order.
export function pages(items) {
  const out = [];
  for (const item of items || []) {
    if (item.children && item.children.length) {
      out.push(...pages(item.children));
    } else if (!item.hidden && item.module) {
      out.push(item);
    }
  }
  return out;
}

// A module's display name: the title of its top menu item (the item that opens no page), or
// the client text of its name.
export function moduleTitle(mod, lng) {
  if (!mod) return '';
  const top = (mod.menu || [])[0];
  if (top && !top.module && top.title) return top.title;
  return (lng && lng[mod.name]) || mod.name;
}

// The module to open first: the one asked for in the address, else the one shown last, else
// the first visible one.
export function firstModule(modules, qmodule, last) {
  const has = (name) => name && modules.some((m) => m.name === name);
  if (has(qmodule)) return qmodule;
  if (has(last)) return last;
  // Prefer a module whose menu opens something for this user.
  const visible = modules.find((m) => m.visible && pages(m.menu).length > 0) || modules.find((m) => m.visible);
  return visible ? visible.name : modules.length ? modules[0].name : '';
}
