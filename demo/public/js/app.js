// The demo's front end: plain JavaScript that calls the JSON routes of
// demo/routes. Every answer has the form {"Result": [...], "Affected": n}
// with every value as a string, except /api/search, which keeps the database
// types ("types": "native"): its ids and years are numbers, a missing year
// is null.

// Sends a form (or nothing) to a route; resolves to the status and the
// parsed JSON document (null when the body is no JSON, as on 403 or 404).
async function callRoute(method, url, form) {
  const options = { method: method, credentials: 'same-origin' };
  if (form) options.body = new URLSearchParams(new FormData(form));
  const response = await fetch(url, options);
  let json = null;
  try {
    json = JSON.parse(await response.text());
  } catch (error) {
    json = null;
  }
  return { status: response.status, json: json };
}

function showAccount(user) {
  document.getElementById('who').textContent = user
    ? 'Logged in as ' + user.name + ' (' + user.login + ', ' + user.role + ').'
    : 'Not logged in. Try demo / demo.';
  document.getElementById('login').hidden = Boolean(user);
  document.getElementById('logout').hidden = !user;
}

// /api/me is guarded by a session condition: 403 means "not logged in".
async function refreshAccount() {
  const answer = await callRoute('GET', '/api/me');
  showAccount(answer.status === 200 && answer.json.Result.length ? answer.json.Result[0] : null);
}

function showBooks(rows) {
  const list = document.getElementById('results');
  list.replaceChildren();
  for (const book of rows) {
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = '/book/' + book.id;
    link.textContent = book.title;
    item.append(link, ' by ' + book.author + (book.year === null ? '' : ' (' + book.year + ')'));
    list.append(item);
  }
  if (!rows.length) list.textContent = 'Nothing found.';
}

function onSubmit(id, handler) {
  document.getElementById(id).addEventListener('submit', function (event) {
    event.preventDefault();
    handler(event.target);
  });
}

onSubmit('login', async function (form) {
  const answer = await callRoute('POST', '/api/login', form);
  form.reset();
  if (answer.json && answer.json.Result.length) {
    showAccount(answer.json.Result[0]);
  } else {
    document.getElementById('who').textContent = 'Wrong login or password.';
  }
});

onSubmit('logout', async function (form) {
  await callRoute('POST', '/api/logout', form);
  showAccount(null);
});

onSubmit('search', async function (form) {
  const query = new URLSearchParams(new FormData(form)).toString();
  const answer = await callRoute('GET', '/api/search?' + query);
  showBooks(answer.json ? answer.json.Result : []);
});

onSubmit('add', async function (form) {
  const answer = await callRoute('POST', '/api/books', form);
  const status = document.getElementById('added');
  if (answer.status === 403) {
    status.textContent = 'Log in as a member to add books.';
  } else if (answer.json && answer.json.Affected === 1) {
    status.textContent = 'Added. It is on the list now.';
    form.reset();
  } else {
    status.textContent = 'Not added (a title is required).';
  }
});

refreshAccount();
