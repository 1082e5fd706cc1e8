// Places a drop-down (a pick list, a calendar) under the field it belongs to. The drop-down
// is fixed to the window, so the scrolling body of a card does not cut it off; it follows
// the field while anything scrolls and opens upwards when there is no room below.
import { onBeforeUnmount, ref, watch } from 'vue';

export function usePopover(anchor, open, { height = 300, minWidth = 0 } = {}) {
  const style = ref({});

  function place() {
    const el = anchor.value;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const vh = window.innerHeight;
    const vw = window.innerWidth;
    const below = vh - r.bottom - 8;
    const above = r.top - 8;
    const width = Math.min(Math.max(r.width, minWidth), vw - 16);
    const left = Math.max(8, Math.min(r.left, vw - width - 8));
    const s = { position: 'fixed', left: `${left}px`, width: `${width}px` };
    if (below < Math.min(height, 200) && above > below) {
      s.bottom = `${vh - r.top + 2}px`;
      s.maxHeight = `${Math.min(height, above)}px`;
    } else {
      s.top = `${r.bottom + 2}px`;
      s.maxHeight = `${Math.max(120, Math.min(height, below))}px`;
    }
    style.value = s;
  }

  function listen(on) {
    const f = on ? window.addEventListener : window.removeEventListener;
    f('scroll', place, true);
    f('resize', place);
  }

  watch(open, (v) => {
    if (v) place();
    listen(!!v);
  });
  onBeforeUnmount(() => listen(false));

  return { style, place };
}
