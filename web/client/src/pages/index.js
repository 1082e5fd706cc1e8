// Which component shows each menu page. A page of plain listings names its tables (one tab
// each); the other pages have components of their own.
import GridPage from '../grid/GridPage.vue';
import Control from './fleet/Control.vue';
import Journal from './fleet/Journal.vue';
import OrgCard from './company/OrgCard.vue';
import Accounts from './admin/Accounts.vue';
import Database from './admin/Database.vue';
import System from './admin/System.vue';
import Settings from './profile/Settings.vue';
import ChangePass from './profile/ChangePass.vue';

const grids = (...tables) => ({ component: GridPage, props: { tables } });
// Lookup lists: one tab per table, each sorted by its name.
const lookups = (...tables) => ({ component: GridPage, props: { tables, order: 'name' } });

const pages = {
  'avto/ctrldate': { component: Control },
  'avto/ats': grids('cars'),
  'avto/journal': { component: Journal },
  'avto/drivers': grids('drivers'),
  'avto/insurance': grids('insurance'),
  'avto/fines': grids('fines', 'violations'),
  'avto/techinsp': grids('techinsp'),
  'avto/doccars': grids('doccars'),
  'avto/references': lookups('models', 'producers', 'cartypes', 'engmarks', 'kindmov', 'avtocolors', 'towns', 'fuel', 'body', 'doctypes'),
  'personal/workers': grids('workers'),
  'personal/docworkers': grids('docworkers'),
  'personal/references': lookups('subdivs', 'brigades', 'countries', 'doctypes'),
  'company/compcard': { component: OrgCard },
  'company/companies': grids('companies'),
  'company/branches': grids('branches'),
  'company/doccompanies': grids('doccompanies'),
  'admin/accounts': { component: Accounts },
  'admin/database': { component: Database },
  'admin/system': { component: System },
  'profile/settings': { component: Settings },
  'profile/changepass': { component: ChangePass },
};

// The page entry of a menu item ({ module, name }), or null for an unknown page.
export function pageEntry(item) {
  return (item && pages[`${item.module}/${item.name}`]) || null;
}
