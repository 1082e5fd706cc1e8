// The rows of a small referenced table (groups, branches) for a drop-down list, through the
// pick-list endpoint: id and display name, in name order.
const MAX_PAGES = 40;

export async function loadChoices(ctx, table) {
  const out = [];
  for (let page = 1; page <= MAX_PAGES; page++) {
    const r = await ctx.call('/api/dbselect', { table, page, search: 'clearfilter' });
    if (r.error) return { error: r.error, items: out };
    for (const it of r.items || []) out.push({ id: String(it.id), name: it.name });
    if (!r.pages || page >= r.pages) break;
  }
  return { items: out };
}
