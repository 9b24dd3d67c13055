document.getElementById('root').dataset.ready = 'true';
